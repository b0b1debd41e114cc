/*
 * Writes one JSON file per diagnostics trigger and keeps the folder from filling with repeats. The
 * file name carries the time, the reason and the codes, and both the repeat check and the cleanup
 * work from names alone without opening a file. A change to the name format therefore has to be
 * made in the functions that build, match, sort and split names together.
 */
#include "sdk/device/hand2/diagnostics/evidence_record.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json/write.hpp"
#include "base/version.hpp"
#include "core/catalog/components.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::sdk {

namespace fs = std::filesystem;

std::string evidence_folder_name(std::string_view serial_number) {
  // file_safe_name gives "unknown" for an empty result, "." and ".."; longer runs of dots too.
  std::string out = file_safe_name(serial_number);
  // Catches names such as "...", which pass as a file name but consist of dots only.
  if (out.find_first_not_of('.') == std::string::npos) return "unknown";
  return out;
}

fs::path evidence_dir(std::string_view serial_number) {
  return default_sdk_log_dir() / "diagnostics_evidence" / evidence_folder_name(serial_number);
}

std::string evidence_code_text(DiagCodeKey code) {
  return core::full_code(core::kHandDeviceType, code.first, code.second);
}

// Zero padding to 13 digits makes text order equal time order, which the cleanup relies on. Codes
// (7, 0x1081) and (31, 0x7777) give "07-1081_31-7777" as the last part.
std::string evidence_file_name(std::uint64_t unix_ms, const DiagnosticsTrigger& trigger) {
  std::string codes;
  // Triggers that differ only from the fifth code on get the same name part and so count as
  // repeats of each other.
  std::size_t n = std::min<std::size_t>(trigger.codes.size(), 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) codes += '_';
    codes += fmt::format("{:02}-{:04X}", trigger.codes[i].first, trigger.codes[i].second);
  }
  if (codes.empty()) codes = "none";
  return fmt::format("{:013}__{}__{}.json", unix_ms, trigger.reason, codes);
}

namespace {

// The part after the first "__", or none.
std::optional<std::string_view> name_key(std::string_view name) {
  // Everything after the timestamp, that is reason, codes and extension, identifies a kind of
  // evidence.
  auto at = name.find("__");
  if (at == std::string_view::npos) return std::nullopt;
  return name.substr(at + 2);
}

// A decimal number with an optional leading '+'.
std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum ends in 1615: with 1844674407370955161
    // read so far, a digit of 5 still fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Decides which files the cleanup may delete, so it demands leading digits, "__" and ".json".
// Other files in the folder are counted but not removed.
bool is_evidence_file_name(std::string_view name) {
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") return false;
  auto at = name.find("__");
  if (at == std::string_view::npos || at == 0) return false;
  auto lead = name.substr(0, at);
  return std::all_of(lead.begin(), lead.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_sorted(base::json::Writer& w, const base::json::Value& v) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_sorted(w, e);
      w.end_array();
      return;
    case Kind::Object: {
      // Sorting pointers leaves the constant input untouched and copies no subtrees. The stable
      // sort keeps equal keys in their given order.
      std::vector<const base::json::Member*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key < b->key; });
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->key);
        write_sorted(w, m->value);
      }
      w.end_object();
      return;
    }
    default:
      w.value(v);
  }
}

}  // namespace

bool has_recent_evidence(const fs::path& dir, std::uint64_t now_ms,
                         const DiagnosticsTrigger& trigger) {
  const std::string candidate = evidence_file_name(now_ms, trigger);
  // Dereferenced without a check because evidence_file_name always puts "__" after the timestamp.
  const std::string_view key = *name_key(candidate);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    auto other = name_key(name);
    if (!other || *other != key) continue;
    auto stamp = parse_stamp(std::string_view(name).substr(0, name.find("__")));
    if (!stamp) continue;
    // A stamp in the future, as after the clock was set back, counts as age 0 and thus as recent;
    // plain subtraction would wrap to a huge age.
    std::uint64_t age = *stamp > now_ms ? 0 : now_ms - *stamp;
    // The window is half open: an age of 599'999 ms is a repeat, 600'000 ms is not.
    if (age < kEvidenceWindowMs) return true;
  }
  return false;
}

Result<fs::path, std::string> write_evidence_file(const fs::path& dir, std::uint64_t now_ms,
                                                  const DiagnosticsTrigger& trigger,
                                                  std::string_view document) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  fs::path path = dir / evidence_file_name(now_ms, trigger);
  if (auto written = write_file_atomically(path, document, "evidence file"); !written) {
    return tl::unexpected(written.error());
  }

  // The directory holds at most kEvidenceFilesKept entries where it can: past that, files whose
  // every code an older file already has go, oldest first; the oldest file of each code stays,
  // so the directory may keep more. A directory that cannot be listed is left as it is: the
  // file is written.
  std::vector<std::string> evidence;
  std::size_t entries = 0;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++entries;
    std::string name = it->path().filename().string();
    if (is_evidence_file_name(name)) evidence.push_back(std::move(name));
  }
  // The limit looks at all directory entries, not just evidence files, and the new file is already
  // included.
  if (ec || entries <= kEvidenceFilesKept) return path;
  // The names start with the padded time, so this puts the oldest first.
  std::sort(evidence.begin(), evidence.end());
  std::set<std::string, std::less<>> seen;
  std::vector<std::string_view> candidates;
  for (const std::string& name : evidence) {
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);  // ".json"
    // The codes are joined by single underscores, so the last "__" is where they begin.
    const std::size_t at = stem.rfind("__");
    std::string_view codes = at == std::string_view::npos ? stem : stem.substr(at + 2);
    bool fresh = false;
    for (;;) {
      const std::size_t cut = codes.find('_');
      // The insertion stands before the "||" so that it runs for each code, even once one was new.
      // With files "07-1081", "07-1081_31-7777" and "31-7777", the first two bring a new code and
      // stay, and the third becomes a candidate.
      fresh = seen.emplace(codes.substr(0, cut)).second || fresh;
      if (cut == std::string_view::npos) break;
      codes.remove_prefix(cut + 1);
    }
    if (!fresh) candidates.push_back(name);
  }
  // With 203 entries and five candidates three files go; with two candidates both go and 201
  // entries remain.
  const std::size_t excess = std::min(entries - kEvidenceFilesKept, candidates.size());
  for (std::size_t i = 0; i < excess; ++i) {
    const fs::path old = dir / candidates[i];
    fs::remove(old, ec);
    if (ec)
      return tl::unexpected(fmt::format("failed to remove {}: {}", old.string(), ec.message()));
  }
  return path;
}

// The keys are written by hand in ascending order, detail to trigger and codes to unix_ms, so a
// new key must be put in its sorted place. Only the detail is sorted at run time.
std::string evidence_document(const EvidenceIdentity& identity, const DiagnosticsTrigger& trigger,
                              std::uint64_t unix_ms, const base::json::Value& detail) {
  std::string out;
  base::json::Writer w(out, base::json::Style::Pretty);
  w.begin_object();
  w.key("detail");
  write_sorted(w, detail);
  base::json::write_or_null(w, "firmware_version", identity.firmware_version);
  w.key("sdk_version");
  w.string(kSdkVersion);
  w.key("serial_number");
  w.string(identity.serial_number);
  w.key("trigger");
  w.begin_object();
  w.key("codes");
  w.begin_array();
  for (const auto& code : trigger.codes) w.string(evidence_code_text(code));
  w.end_array();
  // A trigger without a component gets an explicit null, so the key is present either way.
  base::json::write_or_null(w, "component", trigger.component);
  w.key("reason");
  w.string(trigger.reason);
  w.key("repeats_since_last");
  w.integer(trigger.repeats_since_last);
  w.key("unix_ms");
  w.integer(unix_ms);
  w.end_object();
  w.end_object();
  return out;
}

EvidenceOutcome record_diagnostics_evidence(
    const fs::path& dir, std::uint64_t now_ms, const EvidenceIdentity& identity,
    const DiagnosticsTrigger& trigger,
    const std::function<base::json::Value(std::optional<std::uint8_t>)>& take_detail) {
  // Checked before anything else because taking the detail may read from the device. The same
  // now_ms is used for the check, the document and the file name, so they agree.
  if (has_recent_evidence(dir, now_ms, trigger)) return EvidenceSkipped{};
  auto document = evidence_document(identity, trigger, now_ms, take_detail(trigger.component));
  auto written = write_evidence_file(dir, now_ms, trigger, document);
  if (!written) return EvidenceNotSaved{std::move(written.error())};
  return EvidenceSaved{std::move(*written)};
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
  // number without this check.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace ovix::sdk
