#pragma once

// Which versions of the Ovix programs are installed (this command-line program, the Python
// SDK package, the desktop application), found by child-process probes under one deadline,
// and their judgement against the latest published versions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/schema/fields.hpp"
#include "doctor/check_result.hpp"

namespace ovix::doctor {

enum class SoftwareId : std::uint8_t { Cli, Sdk, Studio };
OVIX_ENUM_NAMED(SoftwareId, (Cli, "cli"), (Sdk, "sdk"), (Studio, "studio"));

/// "CLI", "SDK" or "Studio".
std::string_view display_name(SoftwareId id);

enum class VersionStatus : std::uint8_t { Installed, NotInstalled, Failed };
OVIX_ENUM_NAMED(VersionStatus, (Installed, "installed"), (NotInstalled, "not_installed"),
                (Failed, "failed"));

/// The installed version, or why there is none: {"status", "version"} or {"status", "reason"}.
struct VersionCurrent {
  VersionStatus status = VersionStatus::NotInstalled;
  std::optional<std::string> version;  ///< installed only
  std::optional<std::string> reason;   ///< not installed or failed

  static VersionCurrent installed(std::string version) {
    return {VersionStatus::Installed, std::move(version), std::nullopt};
  }
  static VersionCurrent not_installed(std::string reason) {
    return {VersionStatus::NotInstalled, std::nullopt, std::move(reason)};
  }
  static VersionCurrent failed(std::string reason) {
    return {VersionStatus::Failed, std::nullopt, std::move(reason)};
  }
};
OVIX_FIELDS(VersionCurrent, status, version, reason);

struct SoftwareVersion {
  SoftwareId software = SoftwareId::Cli;
  VersionCurrent current;
  base::json::Value latest;           ///< a text, or null when unknown
  std::optional<std::string> commit;  ///< left out when unknown
};
OVIX_FIELDS(SoftwareVersion, software, current, latest, commit);

/// The detail of a software item.
struct SoftwareDetail {
  std::string software;  ///< display name
  base::json::Value current_version;
  base::json::Value latest_version;
  std::optional<std::string> commit;
  std::optional<std::string> error;
};
OVIX_FIELDS(SoftwareDetail, software, current_version, latest_version, commit, error);

using ProbeClock = std::chrono::steady_clock;

/// Most bytes kept of each of a probe's output streams; the rest is read and dropped.
inline constexpr std::size_t kProbeOutputCap = 1u << 20;

/// Runs `program` (looked up on PATH) with `args` and `LC_ALL=C` in a process group of its
/// own, capturing both output streams (each capped at `kProbeOutputCap`). At `deadline` the
/// whole group is killed. Gives standard output (standard error when that is blank) or the
/// failure text: "{label}: timed out before start", "{label}: {error}" (cannot start),
/// "{label}: timed out", "{label}: exit status {n}, {output}".
Result<std::string, std::string> run_probe_command(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::string_view label,
                                                   ProbeClock::time_point deadline);

/// The version and commit of `ovix --version` output.
struct CliVersionText {
  std::optional<std::string> version;
  std::optional<std::string> commit;  ///< 7 to 40 hex digits
};
CliVersionText parse_cli_version_output(std::string_view output);

/// The SDK probe's protocol record in `output` ("OVIX_SDK_PROBE {json}", exactly once).
VersionCurrent parse_sdk_probe_output(std::string_view output, std::optional<std::string>* commit);

/// The three programs (cli, sdk, studio) with `current` and `commit`; `latest` null. Probes
/// run on three threads and share the deadline now + `limit`.
std::vector<SoftwareVersion> probe_installed_versions(std::chrono::milliseconds limit);

/// The item of one program under `label` (layer `env`); none for a missing Studio.
std::optional<CheckResult> check_software_item(const SoftwareVersion& version, std::string label);

/// The summary check "env_software" / "Software" over the items.
CheckResult check_env_software(std::vector<CheckResult> items);

}  // namespace ovix::doctor

namespace ovix::core {
template <>
struct TypeTraits<doctor::VersionCurrent> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
template <>
struct TypeTraits<doctor::SoftwareVersion> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
template <>
struct TypeTraits<doctor::SoftwareDetail> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
}  // namespace ovix::core
