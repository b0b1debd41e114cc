/*
 * Turns the SDK's takeover notices into warnings for the user. The observer registered on the
 * manager hands each notice to takeover_notice_text, which picks a sentence by the notice's kind,
 * and the result goes to print_warning.
 */
#include "cli/takeover_notice.hpp"

#include <fmt/format.h>

#include "base/text/float.hpp"
#include "output/diagnostics.hpp"

namespace ovix::cli {
namespace {

// Divides as a double so that fractions survive: 2950 ms gives "2.95s", 60000 ms gives "60s".
std::string seconds(std::chrono::milliseconds ms) {
  return base::text::plain(static_cast<double>(ms.count()) / 1000.0) + "s";
}

}  // namespace

std::string takeover_notice_text(const sdk::sharing::TakeoverNotice& notice) {
  using Kind = sdk::sharing::TakeoverNotice::Kind;
  switch (notice.kind) {
    case Kind::Held:
      // A wait that is used up gets its own wording instead of "in 0s".
      if (notice.wait.count() <= 0) {
        return fmt::format(
            "device {} holds another session; trying again now (its heartbeat time-out has "
            "passed), for up to {}",
            notice.serial_number, seconds(notice.bound));
      }
      return fmt::format(
          "device {} holds another session; trying again in {} (after its heartbeat time-out), "
          "for up to {}",
          notice.serial_number, seconds(notice.wait), seconds(notice.bound));
    case Kind::StillHeld:
      return fmt::format(
          "device {} is still held by another session; waiting for it to let go, for up to {} in "
          "all",
          notice.serial_number, seconds(notice.bound));
    case Kind::Failed:
      return fmt::format("device {} could not be taken over: {}", notice.serial_number,
                         notice.error);
  }
  // Reached when the kind equals none of the cases above; the text is then empty.
  return {};
}

void print_takeover_notices(sdk::SdkManager& manager) {
  manager.set_takeover_observer([](const sdk::sharing::TakeoverNotice& notice) {
    print_warning(takeover_notice_text(notice));
  });
}

}  // namespace ovix::cli
