#pragma once

// What the two firmware commands (`upgrade` and `upgrade rollback`) share in their reports and
// around the SDK's firmware actions: members written only when present, the cells of the human
// tables, the one-byte values of the actions' progress events, and the release of a device
// after a procedure that restarted it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/write.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli {

struct DeviceSelection;
struct DeviceSession;

/// `key` and the text only when there is one (the member is left out otherwise).
void write_text_if_present(base::json::Writer& writer, std::string_view key,
                           const std::optional<std::string>& value);

/// A table cell: the text, or "-".
std::string text_or_dash(const std::optional<std::string>& value);
/// A duration cell: "{}s" with the whole seconds, or "-".
std::string seconds_or_dash(const std::optional<std::uint64_t>& seconds);
/// A version cell: "-" without a version; "{} ({})" with the version and the build commit when
/// the commit is there and not empty; the version alone otherwise.
std::string version_cell(const std::optional<std::string>& version,
                         const std::optional<std::string>& commit);

/// A one-byte value of a firmware action's progress event ("state", "percent"): a u8, or a u32
/// held at 255; none when the key is missing or its bytes decode as neither.
std::optional<std::uint8_t> progress_byte(const sdk::FeedbackEvent& event, std::string_view key);

/// Closes the command's session of a device that a firmware procedure restarted, and releases
/// the connection the procedure made again after the restart under the session's name, so that
/// the device keeps no session of this process.
void release_restarted_device(const DeviceSelection& selection, DeviceSession& session);

}  // namespace ovix::cli
