/*
 * Keeps two small files under the data root: the flag that the privacy notice was shown, and the
 * telemetry id. Both paths follow the same order: find the home, read the file, move damaged
 * content aside, then create the folder and write atomically. They differ on failure: the notice
 * is printed even if its flag cannot be stored, while an id that cannot be stored is not returned.
 */
#include "sdk/storage/install_state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/trim.hpp"
#include "base/uuid.hpp"
#include "base/write_all.hpp"
#include "platform/console.hpp"
#include "platform/damaged_file.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrivacyPolicyUrl = "https://www.ovix.dev/en/terms/privacy";

// None when the file cannot be opened or reading fails. An empty file gives "" instead: inserting
// an empty buffer sets the fail bit on `text`, while the check looks at `in`. Callers rely on this
// to tell a blank file from a missing one.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

void write_stderr(std::string_view text) { (void)base::write_all(STDERR_FILENO, text); }

}  // namespace

std::string privacy_notice_text(bool bold) {
  return fmt::format(
      "\n{}Privacy Notice{}\n"
      "Ovix SDK collects anonymous usage data to improve the product.\n"
      "No personal or sensitive information is collected.\n"
      "Privacy Policy: {}\n"
      "If your environment has information security requirements, you can disable telemetry (no "
      "collection, no local storage, no upload) for the current process by setting:\n"
      "OVIX_TELEMETRY_DISABLE=1 <your_command>\n\n",
      bold ? "\x1b[1m" : "", bold ? "\x1b[0m" : "", kPrivacyPolicyUrl);
}

void ensure_privacy_notice_shown() {
  ensure_privacy_notice_shown(write_stderr, platform::colour_allowed(STDERR_FILENO));
}

void ensure_privacy_notice_shown(const NoticePrinter& print, bool bold) {
  auto home = resolve_home_dir();
  if (!home) return;
  const fs::path path = *home / ".ovix" / "sdk" / "storage.json";
  base::json::Object flags;
  if (auto text = read_text(path)) {
    auto parsed = base::json::parse(*text);
    if (parsed && parsed->is_object()) {
      flags = parsed->as_object();
    } else {
      // Kept aside, never replaced; when it cannot be moved the flag is not stored.
      const std::string reason = parsed ? std::string("not a JSON object") : parsed.error().text();
      // Going on after a failed move would let the write below replace the damaged file, so the
      // notice is printed without storing the flag and appears again on the next call.
      if (!platform::move_damaged_file_aside(path, "storage flags file", reason)) {
        print(privacy_notice_text(bold));
        return;
      }
    }
  }
  // Just the JSON boolean true counts; false or the string "true" prints the notice again.
  if (const auto* shown = flags.find("privacy_notice_shown");
      shown != nullptr && shown->is_bool() && shown->as_bool()) {
    return;
  }
  print(privacy_notice_text(bold));
  // Replaces an existing value and keeps the other members read from the file.
  flags.insert("privacy_notice_shown", true);
  std::error_code ec;
  // Errors are dropped here and in the write below: a flag that was not stored merely means
  // another notice next time.
  fs::create_directories(path.parent_path(), ec);
  (void)write_file_atomically(path, base::json::to_pretty(base::json::Value(std::move(flags))),
                              "storage flags file");
}

std::optional<std::string> load_or_create_telemetry_id() {
  auto home = resolve_home_dir();
  if (!home) return std::nullopt;
  const fs::path path = *home / ".ovix" / "telemetry" / "telemetry_id";
  if (auto text = read_text(path)) {
    const std::string_view id = base::trim_ascii_whitespace(*text);
    // The content is not checked to be a UUID, so "not-a-uuid" is kept as the id. It is copied
    // because `id` points into `text`.
    if (!id.empty()) return std::string(id);
    // A file cut to nothing is kept aside, never replaced; when it cannot be moved there is
    // no id.
    if (!platform::move_damaged_file_aside(path, "telemetry id file", "it holds no id"))
      return std::nullopt;
  }
  std::string id = base::uuid_hyphenated(base::random_uuid_v4());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    OVIX_LOG_DEBUG(kTelemetryIdentityLogTarget, "Telemetry: failed to create directory {}: {}",
                   path.parent_path().string(), ec.message());
    return std::nullopt;
  }
  // An id that was not stored would be a different one on the next call, so none is returned.
  if (auto written = write_file_atomically(path, id, "telemetry id"); !written) {
    OVIX_LOG_DEBUG(kTelemetryIdentityLogTarget, "Telemetry: failed to write telemetry_id to {}: {}",
                   path.string(), written.error());
    return std::nullopt;
  }
  return id;
}

}  // namespace ovix::sdk
