#pragma once

// What the end-to-end tests of a stopped `update` share: a copy of the program that `update` may
// replace, the fake code-hosting service on loopback it asks, a home and a TMPDIR.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "support/files.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/release_files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test::update_stage {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

inline constexpr const char* kAssetName = "ovix_2026.12.1_x86_64-unknown-linux-gnu.zip";
/// Longer than any test: a server that pauses this long has gone silent.
inline constexpr auto kSilent = std::chrono::milliseconds(600'000);

/// `n` bytes that deflate leaves about as long.
inline std::string random_bytes(std::size_t n) {
  std::mt19937 next(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(next() & 0xFF);
  return out;
}

/// A copy of the program that `update` may replace, the fake service, a home and a TMPDIR.
class UpdateStage {
 public:
  TempDir home;
  TempDir tmp;
  TempDir bin;
  TempDir side;  // what the stand-in scripts leave
  FakeCodeHost host;
  fs::path program = bin / "ovix";

  UpdateStage() { fs::copy_file(bin_dir() / "ovix", program); }

  Env env() const {
    return ovix_env(home, {{"NO_COLOR", "1"},
                           {"TERM", "dumb"},
                           {"TMPDIR", tmp.path().string()},
                           {"OVIX_RELEASES_API_URL", host.api_base()},
                           {"OVIX_CLI_UPDATE_REPO", host.repo}});
  }

  /// v2026.12.1 as the latest release, its archive `program` (by default one that reports it).
  void publish_newer(std::string program = version_script("ovix 2026.12.1")) {
    // Large enough, and little deflated, that a body which goes silent after its first KiB is
    // still arriving: the stand-in ends before the random bytes after it.
    const std::string archive =
        make_zip({{"ovix", program + "exit 0\n" + random_bytes(64 * 1024)}});
    host.assets[kAssetName].bytes = archive;
    host.latest_status = 200;
    host.latest_body = release_json(
        "v2026.12.1", "https://example.invalid/releases/v2026.12.1", std::nullopt,
        {{kAssetName, archive.size(), sha256_digest(archive), host.download_url(kAssetName)}});
  }

  /// The running version's skills installer: `script`, padded past one KiB with a comment.
  void publish_installer(const std::string& script) {
    const std::string body = script + "# " + std::string(8 * 1024, 'p') + "\n";
    host.assets["install-skills.sh"].bytes = body;
    host.releases_by_tag["v2026.11.23"] =
        release_json("v2026.11.23", "u", std::nullopt,
                     {{"install-skills.sh", body.size(), sha256_digest(body),
                       host.download_url("install-skills.sh")}});
    host.skills_by_ref["v2026.11.23"] = listing_json({"ovix-cli-core"});
  }

  std::string api(const std::string& rest) const { return "/api/repos/" + host.repo + rest; }
};

}  // namespace ovix::test::update_stage
