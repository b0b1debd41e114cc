// Log text around planted secrets and identifiers: whatever surrounds them, none survives
// redaction (unless the whole text became the failure mark), nothing crashes or hangs, and the
// redaction gives what its rules give when each runs in turn over the whole text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"
#include "doctor/redaction.hpp"

namespace {

std::string rule_by_rule(std::string_view text, bool pseudonymize) {
  auto r = ovix::doctor::try_redact_text(text, ovix::doctor::secret_rules());
  if (r && pseudonymize) r = ovix::doctor::try_redact_text(*r, ovix::doctor::identifier_rules());
  return r ? std::move(*r) : std::string(ovix::doctor::kRedactionFailed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view fuzz(reinterpret_cast<const char*>(data), size);
  for (const bool pseudonymize : {false, true}) {
    // The same as rule by rule, on the text as given (made valid UTF-8 first).
    const std::string valid = ovix::base::decode_utf8_lossy(fuzz);
    const std::string whole = rule_by_rule(valid, pseudonymize);
    if (whole != ovix::doctor::kRedactionFailed &&
        ovix::doctor::redact_log_text(fuzz, pseudonymize) != whole) {
      std::abort();
    }
  }
  // Only the planted copies count: an input that spells a marker itself may keep it.
  if (fuzz.find("PLANTED") != std::string_view::npos ||
      fuzz.find("10.1.2.3") != std::string_view::npos) {
    return 0;
  }
  const std::size_t half = size / 2;
  const std::string text = std::string(fuzz.substr(0, half)) +
                           "\npassword=PLANTEDPW1 token: \"PLANTED TOKEN2\" "
                           "ghp_PLANTEDGHTOKEN0123456789\nuser=PLANTEDUSER3 10.1.2.3\n" +
                           std::string(fuzz.substr(half));
  for (const bool pseudonymize : {false, true}) {
    const std::string out = ovix::doctor::redact_log_text(text, pseudonymize);
    if (out == ovix::doctor::kRedactionFailed) continue;
    if (out.find("PLANTEDPW1") != std::string::npos) std::abort();
    if (out.find("PLANTED TOKEN2") != std::string::npos) std::abort();
    if (out.find("PLANTEDGHTOKEN") != std::string::npos) std::abort();
    if (pseudonymize && out.find("PLANTEDUSER3") != std::string::npos) std::abort();
    if (pseudonymize && out.find("10.1.2.3") != std::string::npos) std::abort();
  }
  return 0;
}
