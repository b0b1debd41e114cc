// The support-bundle export's check of a calibration run's manifest under arbitrary bytes: a
// manifest it accepts names its own run, a known source and schema, and every run-relative
// path it would copy is a plain relative path that never leaves the run directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "commands/calib/recordings_manifest.hpp"

namespace {

using namespace ovix;

void check_path(const std::string& text) {
  if (!cli::calib::is_plain_relative_path(text)) return;
  const std::filesystem::path p(text);
  if (p.is_absolute() || p.has_root_directory()) std::abort();
  for (const auto& part : p) {
    if (part == ".." || part == "." || part.empty()) std::abort();
  }
  // Below any run directory, the path stays below it.
  const std::filesystem::path joined = (std::filesystem::path("/run") / p).lexically_normal();
  const std::string s = joined.string();
  if (s.rfind("/run/", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::json::parse(text);
  if (!doc) {
    check_path(std::string(text));
    return 0;
  }
  auto m = cli::calib::validate_run_manifest(*doc, "run-1");
  if (!m) return 0;
  if (m->run_id != "run-1") std::abort();
  if (m->source != "ovix_cli" && m->source != "ovix_studio" && m->source != "ovix_sdk")
    std::abort();
  check_path(m->full_file);
  for (const auto& f : m->step_files) check_path(f);
  return 0;
}
