/*
 * Copies selected recording runs into a staging folder and reports the outcome of each.
 * `export_recordings` resolves the recordings directory once, then takes the ids in the order
 * given: it checks the id, lets `export_run` check and copy the run, and adds either an entry or a
 * failure. `export_run` resolves links before it compares paths, so containment is judged on real
 * locations. A run that fails midway may have left files behind, and the loop removes that run's
 * staging folder before going on to the next.
 */
#include "commands/logs/recordings_export.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, so "/rec/ab" is not inside "/rec/a" as a text prefix test would
// claim. The root itself is not inside either: at least one component must follow it. Links and
// ".." are not resolved here, so both paths must already be canonical.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

Result<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("failed to read ") + path.filename().string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses the `error_code` overload so that a failed copy becomes a failure text instead of an
// exception. A file already at `to` is replaced.
Result<void, std::string> copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return {};
}

// One run: its entry, or the failure text.
Result<RecordingRunExportEntry, std::string> export_run(const std::string& id, const fs::path& root,
                                                        const fs::path& staging) {
  std::error_code ec;
  // `canonical` fails for a directory that does not exist and follows links, so a run directory
  // that links elsewhere shows its real place to the `inside` check below.
  const fs::path run = fs::canonical(root / id, ec);
  if (ec) return fail(ec.message());
  if (!inside(run, root) || !fs::is_directory(run, ec)) {
    return fail(std::string("recording path escapes the managed recordings directory"));
  }
  const fs::path manifest_path = run / "manifest.json";
  // `symlink_status` looks at the entry itself. Plain `status` would follow a link and report its
  // target, and a linked manifest would pass as a regular file.
  const auto st = fs::symlink_status(manifest_path, ec);
  if (ec) return fail(ec.message());
  if (fs::is_symlink(st) || fs::is_directory(st)) {
    return fail(std::string("recording manifest must be a regular file."));
  }
  const fs::path real_manifest = fs::canonical(manifest_path, ec);
  if (ec) return fail(ec.message());
  if (!inside(real_manifest, run))
    return fail(std::string("recording manifest escapes its run directory"));
  auto text = read_text(real_manifest);
  if (!text) return fail(std::move(text.error()));
  auto parsed = base::json::parse(*text);
  if (!parsed) return fail(parsed.error().text());
  const base::json::Value* root_value = &*parsed;
  const base::json::Object empty;
  // A manifest that is valid JSON but not an object is treated as an empty one, so it ends in the
  // version failure below without a case of its own.
  const base::json::Object& m = root_value->is_object() ? root_value->as_object() : empty;
  const base::json::Value* version = m.find("schema_version");
  // Only the number 1 held as an unsigned integer passes; a missing field, the text "1" or the
  // number 2 is refused.
  if (version == nullptr || !version->is_number() || version->as_number().as_u64() != 1u ||
      !version->as_number().is_integer() ||
      version->as_number().form() != base::json::Number::Form::Unsigned) {
    return fail(std::string("unsupported recording manifest version"));
  }
  const base::json::Value* run_id = m.find("run_id");
  // The id names both the source and the target folder, so a manifest that carries another id
  // would be exported under the wrong run.
  if (run_id == nullptr || !run_id->is_string() || run_id->as_string() != id) {
    return fail(std::string("recording manifest ID does not match its directory"));
  }
  RecordingRunExportEntry entry;
  entry.run_id = id;
  const base::json::Value* status = m.find("status");
  entry.status = status != nullptr && status->is_string() ? status->as_string() : "unknown";
  std::optional<std::string> file;
  if (const base::json::Value* recording = m.find("recording");
      recording != nullptr && recording->is_object()) {
    const base::json::Value* complete = recording->as_object().find("complete");
    entry.complete =
        complete != nullptr && complete->kind() == base::json::Kind::Bool && complete->as_bool();
    if (const base::json::Value* f = recording->as_object().find("file");
        f != nullptr && f->is_string()) {
      file = f->as_string();
    }
  }
  if (file) {
    // The name comes from the manifest and is checked before it is joined to a path: joining an
    // absolute name would drop `run` altogether, and "../x" would climb out of it.
    if (auto ok = validate_artifact_name(*file); !ok) return fail(std::move(ok.error()));
    // A missing file is an error only when the manifest claims completeness; an incomplete run is
    // exported with its manifest alone. As links are not followed, a dangling link counts as
    // present here and fails at `canonical` further down.
    if (entry.complete && !fs::exists(fs::symlink_status(run / *file, ec))) {
      return fail(
          fmt::format("recording artifact {} is missing although the manifest marks the recording "
                      "complete (status={})",
                      *file, entry.status));
    }
  }
  const fs::path target = staging / "recordings" / id;
  // Nothing is written to staging before this point. The artifact's location is checked after the
  // manifest copy, so a failure there leaves files that the caller has to remove.
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());
  if (auto ok = copy_into(real_manifest, target / "manifest.json"); !ok)
    return fail(std::move(ok.error()));
  entry.files.push_back(fmt::format("recordings/{}/manifest.json", id));
  if (file && fs::exists(fs::symlink_status(run / *file, ec))) {
    const fs::path real = fs::canonical(run / *file, ec);
    // A link that stays within the run is accepted and its target is copied under the name in the
    // manifest. A link leading out, a dangling one or a directory ends in this failure.
    if (ec || !inside(real, run) || !fs::is_regular_file(fs::symlink_status(real, ec))) {
      return fail(std::string("recording artifact escapes its run directory"));
    }
    if (auto ok = copy_into(real, target / *file); !ok) return fail(std::move(ok.error()));
    entry.files.push_back(fmt::format("recordings/{}/{}", id, *file));
  }
  return entry;
}

}  // namespace

Result<void, std::string> validate_run_id(std::string_view id) {
  // "." and ".." would also fail the character test below, which admits no dots; the empty id
  // needs the check here because the loop never runs for it.
  bool ok = !id.empty() && id != "." && id != "..";
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_') ok = false;
  }
  if (ok) return {};
  return fail(fmt::format("invalid recording ID: {}", id));
}

Result<void, std::string> validate_artifact_name(std::string_view name) {
  const fs::path p(name);
  // The separator search catches "a/" and "/a", and the component count catches names the
  // platform's own path rules split into several parts.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      std::distance(p.begin(), p.end()) != 1) {
    return fail(std::string("invalid recording artifact path"));
  }
  return {};
}

ExportFailureEntry recording_export_failure(std::string_view run_id, std::string error) {
  return ExportFailureEntry{"recording_export", std::string(run_id), std::move(error)};
}

RecordingsExportResult export_recordings(const std::vector<std::string>& run_ids,
                                         const std::optional<fs::path>& recordings,
                                         const fs::path& staging) {
  RecordingsExportResult result;
  result.section.selected_runs = run_ids.size();
  // With no ids there is nothing to fail, so an unknown recordings directory is not reported.
  if (run_ids.empty()) return result;
  std::optional<fs::path> root;
  std::string root_error = "could not determine the recordings directory";
  if (recordings) {
    std::error_code ec;
    // The root must be canonical like the run paths compared with it; otherwise a recordings
    // directory reached through a link would make its own runs look as if they lay outside.
    root = fs::canonical(*recordings, ec);
    if (ec) {
      root.reset();
      root_error = "failed to open recordings: " + ec.message();
    }
  }
  for (const std::string& id : run_ids) {
    if (!root) {
      result.failures.push_back(recording_export_failure(id, root_error));
      continue;
    }
    // This must come before the id is joined to a path. With "..", the `remove_all` below would
    // resolve to the staging folder itself and delete the other runs' copies.
    if (auto ok = validate_run_id(id); !ok) {
      result.failures.push_back(recording_export_failure(id, std::move(ok.error())));
      continue;
    }
    auto entry = export_run(id, *root, staging);
    if (!entry) {
      // The cleanup has its own error code, which is dropped, so the failure entry keeps the
      // reason the export failed.
      std::error_code ec;
      fs::remove_all(staging / "recordings" / id, ec);
      result.failures.push_back(recording_export_failure(id, std::move(entry.error())));
      continue;
    }
    ++result.section.exported_runs;
    // The files are counted before the entry is moved into `runs`, since the move may empty its
    // list.
    result.section.exported_files += entry->files.size();
    result.section.runs.push_back(std::move(*entry));
  }
  return result;
}

}  // namespace ovix::cli::logs
