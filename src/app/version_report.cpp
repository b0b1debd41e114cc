/*
 * Gathers the version, commit, target and profile of the running build into one report and renders
 * it as human lines or as a JSON object.
 */
#include "app/version_report.hpp"

#include "app/build_info.hpp"
#include "base/version.hpp"

namespace ovix::cli {

VersionReport this_build_version(bool long_form) {
  return VersionReport{kCliVersion, std::string(build_commit()), std::string(build_target()),
                       std::string(build_profile()), long_form};
}

std::string human_text(const VersionReport& report) {
  if (report.long_form) {
    return "commit: " + report.commit + "\nversion: " + report.version +
           "\ntarget: " + report.target + "\nprofile: " + report.profile;
  }
  // A commit "0123456789ab" is shown as "01234567"; one shorter than eight characters comes back
  // whole, because `substr` stops at the end.
  const std::string commit =
      report.commit == "unknown" ? report.commit : report.commit.substr(0, 8);
  return "commit: " + commit + "\nversion: " + report.version;
}

// Does not look at `long_form`, so --long leaves the JSON unchanged.
void write_json(base::json::Writer& writer, const VersionReport& report) {
  writer.begin_object();
  writer.key("version");
  writer.string(report.version);
  writer.key("commit");
  writer.string(report.commit);
  writer.key("target");
  writer.string(report.target);
  writer.key("profile");
  writer.string(report.profile);
  writer.end_object();
}

}  // namespace ovix::cli
