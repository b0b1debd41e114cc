#pragma once

// Per-installation state under the data root: the storage flags "~/.ovix/sdk/storage.json"
// (whether the telemetry privacy notice was shown) and the anonymous installation id
// "~/.ovix/telemetry/telemetry_id". Both operations are best effort and never fail the
// program.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::sdk {

inline constexpr std::string_view kTelemetryIdentityLogTarget = "ovix_sdk::telemetry::identity";

/// The notice as printed (its final line break included, the print's own added): an empty
/// line, "Privacy Notice" (between ESC [1m and ESC [0m when `bold`), the four lines of text,
/// "OVIX_TELEMETRY_DISABLE=1 <your_command>" and an empty line.
std::string privacy_notice_text(bool bold);

/// Receives the notice text in one piece.
using NoticePrinter = std::function<void(std::string_view)>;

/// Prints the notice once per data root: unless storage.json holds "privacy_notice_shown":
/// true, prints it and stores the flag (other members kept; a file that is not a JSON object
/// is moved aside first, and when it cannot be moved the flag is not stored). Nothing happens
/// without a home directory. Standard error by default, in bold when the output layer's colour rule
/// allows it there.
void ensure_privacy_notice_shown();
void ensure_privacy_notice_shown(const NoticePrinter& print, bool bold);

/// The installation id: the trimmed content of telemetry_id when not blank, else a new
/// random UUID (lower-case, hyphenated) written there (a blank file is moved aside first;
/// none when it cannot be). None without a home directory or when
/// the new id cannot be stored (logged at debug).
std::optional<std::string> load_or_create_telemetry_id();

}  // namespace ovix::sdk
