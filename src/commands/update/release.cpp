/*
 * Picks the release repository, sends one GET to the release API and turns the JSON reply into a
 * release document. Both lookups resolve the repository first and then share fetch_release, which
 * calls github_get and parses the body. Repository and token are read from the environment on each
 * call, so a changed variable counts from the next lookup on. Failures gain a context at the stage
 * where they arise.
 */
#include "commands/update/release.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "app/interrupt.hpp"
#include "base/semver.hpp"
#include "base/stop_gates.hpp"
#include "base/text/trim.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "core/codec/json_text.hpp"
#include "doctor/release_lookup.hpp"

#ifndef OVIX_DEFAULT_UPDATE_REPO
#define OVIX_DEFAULT_UPDATE_REPO ""
#endif

namespace ovix::cli::update {
namespace {

/// The value of `name` when it is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !base::is_valid_utf8(std::string_view(v))) return std::nullopt;
  return std::string(v);
}

// Trimming comes before the emptiness test, so a variable holding only spaces counts as unset and
// access_token moves on to the next one.
std::optional<std::string> token_from(const char* name) {
  auto v = usable_env(name);
  if (!v) return std::nullopt;
  const auto trimmed = base::trim_ascii_whitespace(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<core::documents::LatestRelease, CommandFailure> fetch_release(
    const std::string& url, std::chrono::milliseconds timeout,
    std::function<bool()> cancelled = {}) {
  auto response = github_get(url, timeout, std::move(cancelled));
  if (!response) return fail(std::move(response.error()));
  const std::string parse_failure = "failed to parse GitHub release response";
  // The HTTP status is not tested: an error reply such as {"message":"Not Found"} fails below
  // because it is no release. Reading and parsing errors share one context and differ only in
  // their cause.
  auto body = response->read_all(kApiBodyLimit);
  if (!body) return fail(CommandFailure(body.error().message).context(parse_failure));
  auto release = core::codec::from_json_text<core::documents::LatestRelease>(*body);
  if (!release) return fail(CommandFailure(release.error().text()).context(parse_failure));
  return std::move(*release);
}

}  // namespace

Result<std::string, std::string> update_repo() {
  std::optional<std::string> repo = usable_env("OVIX_CLI_UPDATE_REPO");
  if (!repo) repo = usable_env("OVIX_UPDATE_REPO");
  if (!repo && std::string_view(OVIX_DEFAULT_UPDATE_REPO).size() > 0)
    repo = OVIX_DEFAULT_UPDATE_REPO;
  if (!repo)
    return fail(std::string("no release repository is configured; set OVIX_CLI_UPDATE_REPO"));
  // The form check covers the built-in default as well as the variables, because the value goes
  // into the request path unchanged.
  if (!doctor::valid_update_repo(*repo)) {
    return fail(fmt::format("invalid update repository '{}' (expected owner/name)", *repo));
  }
  return std::move(*repo);
}

std::optional<std::string> access_token() {
  if (auto t = token_from("GH_TOKEN")) return t;
  return token_from("GITHUB_TOKEN");
}

Result<sdk::net::HttpResponse, CommandFailure> github_get(const std::string& url,
                                                          std::chrono::milliseconds timeout,
                                                          std::function<bool()> cancelled) {
  // Read once, so that the redirect limit and the Authorization header below depend on the same
  // token.
  const auto token = access_token();
  sdk::net::HttpSettings settings;
  settings.user_agent = std::string("ovix-cli/") + kCliVersion;
  settings.connect_timeout = timeout;
  settings.read_timeout = timeout;
  // The total limit keeps connecting and reading from each using up the full time-out in turn.
  settings.total_timeout = timeout;
  settings.max_redirects = token ? 0 : 5;
  // A stop of the command ends the request as well: the update waits for nothing once told.
  settings.cancelled = [cancelled = std::move(cancelled)] {
    return interrupted() || base::stop_asked(cancelled);
  };
  sdk::net::HttpAgent agent(std::move(settings));
  std::vector<std::pair<std::string, std::string>> headers{
      {"Accept", "application/vnd.github+json"}};
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  auto response = agent.get(url, headers);
  if (!response) {
    return fail(
        CommandFailure(std::move(response.error().message)).context("failed to query " + url));
  }
  return std::move(*response);
}

Result<core::documents::LatestRelease, CommandFailure> fetch_latest_release(
    std::chrono::milliseconds timeout, std::function<bool()> cancelled) {
  auto repo = update_repo();
  if (!repo) return fail(CommandFailure(CliError::make(CliErrorCode::SdkError, repo.error())));
  auto release = fetch_release(doctor::releases_api_base() + "/repos/" + *repo + "/releases/latest",
                               timeout, std::move(cancelled));
  if (!release) return release;
  // Such a release is refused outright; no older one is looked up in its place.
  if (release->draft || release->prerelease) {
    return fail(CommandFailure(std::string("latest release is a draft or prerelease")));
  }
  return release;
}

Result<core::documents::LatestRelease, CommandFailure> fetch_release_by_tag(
    std::string_view tag, std::chrono::milliseconds timeout) {
  auto repo = update_repo();
  if (!repo) return fail(CommandFailure(CliError::make(CliErrorCode::SdkError, repo.error())));
  // No `cancelled` is passed, so apart from the time-out only a stop of the command ends this
  // request early.
  return fetch_release(
      doctor::releases_api_base() + "/repos/" + *repo + "/releases/tags/" + std::string(tag),
      timeout);
}

// The result is a view into `release.tag_name` and must not outlive `release`. "vv1.2.3" gives
// "1.2.3"; a capital "V" stays.
std::string_view trim_version_prefix(const core::documents::LatestRelease& release) {
  std::string_view tag = release.tag_name;
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return tag;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  // Texts that cannot be compared give no order, which counts as not newer, so a malformed tag is
  // never reported as an update.
  const auto order = base::compare_version_strings(candidate, current);
  return order && *order == std::strong_ordering::greater;
}

}  // namespace ovix::cli::update
