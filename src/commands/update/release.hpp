#pragma once
// What `update` and the start-up notice learn from the code-hosting service: the release
// repository, the one GET every request of the update shares (user agent, accept type, the
// access token towards the API host only, a whole-request time-out) and the release lookups.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "core/documents/release.hpp"
#include "sdk/net/http_client.hpp"

namespace ovix::cli::update {

/// The largest reply body of the API read (a release list or folder listing is far smaller).
inline constexpr std::size_t kApiBodyLimit = std::size_t{4} << 20;

/// The release repository "owner/name": the first of `OVIX_CLI_UPDATE_REPO` and
/// `OVIX_UPDATE_REPO` that is set, valid UTF-8 and not empty (used unchanged), else the build's
/// default. Fails with "no release repository is configured; set OVIX_CLI_UPDATE_REPO" when
/// there is none, "invalid update repository '{}' (expected owner/name)" for any other form.
Result<std::string, std::string> update_repo();

/// The access token: `GH_TOKEN`, trimmed, when set, valid UTF-8 and not blank; else
/// `GITHUB_TOKEN` by the same rule; else none.
std::optional<std::string> access_token();

/// GET `url` with "User-Agent: ovix-cli/<version>", "Accept: application/vnd.github+json" and,
/// with a token, "Authorization: Bearer <token>", all within `timeout`. With a token no
/// redirect is followed, so the token never reaches another host. A failure to send becomes
/// "failed to query <url>" with the client's error as its cause; the status is not judged.
/// `cancelled`, polled while the request waits, ends it early when it turns true; so does a
/// stop of the command (`interrupted()`).
Result<sdk::net::HttpResponse, CommandFailure> github_get(const std::string& url,
                                                          std::chrono::milliseconds timeout,
                                                          std::function<bool()> cancelled = {});

/// The repository's latest release: "failed to parse GitHub release response" for any body
/// that is not a release (an error reply included, or more than `kApiBodyLimit` bytes),
/// "latest release is a draft or prerelease" for such a release. `cancelled` as for
/// `github_get`.
Result<core::documents::LatestRelease, CommandFailure> fetch_latest_release(
    std::chrono::milliseconds timeout, std::function<bool()> cancelled = {});

/// The release of `tag` (drafts and pre-releases included), with the same parse failure.
Result<core::documents::LatestRelease, CommandFailure> fetch_release_by_tag(
    std::string_view tag, std::chrono::milliseconds timeout);

/// The tag without its leading "v" characters.
std::string_view trim_version_prefix(const core::documents::LatestRelease& release);

/// Whether `candidate` ranks strictly above `current` as semantic versions (leading "v"
/// characters dropped); false when either is no semantic version.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace ovix::cli::update
