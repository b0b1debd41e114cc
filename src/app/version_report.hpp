#pragma once

#include <string>

#include "base/json/write.hpp"

namespace ovix::cli {

/// The document of `ovix --version`.
struct VersionReport {
  std::string version;
  std::string commit;  ///< always the full commit
  std::string target;
  std::string profile;
  bool long_form = false;  ///< --long: not serialized, chooses the human lines
};

/// This build's report.
VersionReport this_build_version(bool long_form);

/// Human lines: "commit: " (first 8 characters; the whole commit with --long or when it is
/// "unknown") and "version: ", with --long also "target: " and "profile: ". No final newline.
std::string human_text(const VersionReport& report);
/// version, commit, target, profile in this order.
void write_json(base::json::Writer& writer, const VersionReport& report);

}  // namespace ovix::cli
