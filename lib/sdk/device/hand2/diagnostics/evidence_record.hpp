#pragma once

// Diagnostics evidence files: one indented JSON document per trigger in a per-device folder
// under the SDK's log directory, at most one per reason and codes in ten minutes; past 200
// entries the files whose codes older files already hold are removed, oldest first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "sdk/device/hand2/diagnostics/evidence_trigger.hpp"

namespace ovix::sdk {

/// Evidence of the same reason and codes younger than this is not written again.
inline constexpr std::uint64_t kEvidenceWindowMs = 600'000;
/// Entries a device folder holds before files of repeated codes are removed.
inline constexpr std::size_t kEvidenceFilesKept = 200;

/// The folder name of a serial number: every character other than an ASCII letter, a digit,
/// '-', '.' or '_' becomes '_'; an empty name or one of dots only becomes "unknown".
std::string evidence_folder_name(std::string_view serial_number);
/// `<sdk default log dir>/diagnostics_evidence/<evidence_folder_name(sn)>`.
std::filesystem::path evidence_dir(std::string_view serial_number);

/// "01-CC-XXXX": device part 1, the component in two decimal digits, the code in four
/// upper-case hexadecimal digits.
std::string evidence_code_text(DiagCodeKey code);
/// "<13-digit ms>__<reason>__<first four codes as CC-XXXX joined by '_', or "none">.json".
std::string evidence_file_name(std::uint64_t unix_ms, const DiagnosticsTrigger& trigger);

/// Whether `dir` holds evidence of the same reason and codes written less than 600 000 ms before
/// `now_ms`. A folder that cannot be read answers no.
bool has_recent_evidence(const std::filesystem::path& dir, std::uint64_t now_ms,
                         const DiagnosticsTrigger& trigger);

/// Creates `dir` with its parents and writes `document` under `evidence_file_name`. When the
/// folder then holds more than 200 entries, evidence files each of whose codes (the name's part
/// after its last "__") an older evidence file already has are removed, oldest first, at most
/// as many as the folder holds above 200: the oldest file of each code stays, so the folder may
/// hold more. A folder that cannot be listed is left as it is. Returns the file's path or the
/// file-system error text (a file written before a failed removal stays).
Result<std::filesystem::path, std::string> write_evidence_file(const std::filesystem::path& dir,
                                                               std::uint64_t now_ms,
                                                               const DiagnosticsTrigger& trigger,
                                                               std::string_view document);

/// The identity an evidence document names.
struct EvidenceIdentity {
  std::string serial_number;
  std::optional<std::string> firmware_version;  ///< none: no device information
};

/// The evidence document: indented two spaces, every object's keys in ascending byte order
/// (`detail`'s own objects included).
std::string evidence_document(const EvidenceIdentity& identity, const DiagnosticsTrigger& trigger,
                              std::uint64_t unix_ms, const base::json::Value& detail);

/// What recording one trigger came to.
struct EvidenceSkipped {};
struct EvidenceSaved {
  std::filesystem::path path;
};
struct EvidenceNotSaved {
  std::string error;
};
using EvidenceOutcome = std::variant<EvidenceSkipped, EvidenceSaved, EvidenceNotSaved>;

/// Records one trigger in `dir`: skipped when recent evidence of it exists (then `take_detail`
/// is not called and nothing is read from the device), else the detail snapshot for the
/// trigger's component is taken and the document written. Blocking; runs on a blocking pool.
EvidenceOutcome record_diagnostics_evidence(
    const std::filesystem::path& dir, std::uint64_t now_ms, const EvidenceIdentity& identity,
    const DiagnosticsTrigger& trigger,
    const std::function<base::json::Value(std::optional<std::uint8_t>)>& take_detail);

/// Wall-clock milliseconds since the Unix epoch, fractions cut off; 0 before the epoch.
std::uint64_t unix_millis_now();

}  // namespace ovix::sdk
