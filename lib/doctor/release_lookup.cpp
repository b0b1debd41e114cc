/*
 * Asks two web services for the newest published version of the CLI and of the SDK, reading
 * repository and service settings from the environment on each call. A lookup builds a URL,
 * get_json fetches and parses it, and the lookup then picks one string field out of the result.
 * Failures inside get_json are logged there and become nullopt; a missing or mistyped field also
 * gives nullopt, but without a log line. No state is kept between calls.
 */
#include "doctor/release_lookup.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/text/trim.hpp"
#include "sdk/net/http_client.hpp"

#ifndef OVIX_DEFAULT_UPDATE_REPO
// A build may define this macro itself. Its value passes the same valid_update_repo check as the
// environment settings, but it is not trimmed.
#define OVIX_DEFAULT_UPDATE_REPO ""
#endif

namespace ovix::doctor {
namespace {

constexpr std::string_view kLogTarget = "ovix_doctor::software";
constexpr std::size_t kBodyCap = 1u << 20;

// A variable holding only whitespace counts as unset, so blanks select the fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  const auto t = v ? base::trim_ascii_whitespace(v) : std::string_view();
  return std::string(t.empty() ? fallback : t);
}

std::optional<base::json::Value> get_json(const std::string& url,
                                          std::chrono::milliseconds timeout) {
  sdk::net::HttpSettings settings;
  settings.user_agent = "ovix-doctor";
  settings.connect_timeout = timeout;
  settings.read_timeout = timeout;
  settings.total_timeout = timeout;
  sdk::net::HttpAgent agent(std::move(settings));
  auto response = agent.get(url, {{"Accept", "application/json"}});
  if (!response) {
    OVIX_LOG_WARN(kLogTarget, "{}: {}", url, response.error().message);
    return std::nullopt;
  }
  // Checked before the body is read, so an error reply with well-formed JSON can't pass for a
  // release.
  if (response->status() != 200) {
    OVIX_LOG_WARN(kLogTarget, "{}: HTTP status {}", url, response->status());
    return std::nullopt;
  }
  auto body = response->read_all(kBodyCap);
  if (!body) {
    OVIX_LOG_WARN(kLogTarget, "{}: {}", url, body.error().message);
    return std::nullopt;
  }
  auto json = base::json::parse(*body);
  if (!json) {
    OVIX_LOG_WARN(kLogTarget, "{}: invalid JSON: {}", url, json.error().text());
    return std::nullopt;
  }
  return std::move(*json);
}

std::string without_trailing_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

bool valid_update_repo(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  // Both parts go into the URL path unescaped. The character set therefore keeps out '?', '%' and
  // spaces, and the dot names are refused because they would point to another path.
  const auto part_ok = [](std::string_view p) {
    return !p.empty() && p != "." && p != ".." && std::all_of(p.begin(), p.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    });
  };
  return part_ok(text.substr(0, slash)) && part_ok(text.substr(slash + 1));
}

std::optional<std::string> update_repo() {
  std::string value = env_or("OVIX_CLI_UPDATE_REPO", "");
  // Only an empty value moves on to the next source. A malformed one such as "acme" stays chosen
  // and is refused by the check below.
  if (value.empty()) value = env_or("OVIX_UPDATE_REPO", "");
  if (value.empty()) value = OVIX_DEFAULT_UPDATE_REPO;
  if (value.empty() || !valid_update_repo(value)) return std::nullopt;
  return value;
}

std::string releases_api_base() {
  return without_trailing_slash(env_or("OVIX_RELEASES_API_URL", "https://api.github.com"));
}

std::optional<std::string> lookup_latest_version(SoftwareId software,
                                                 std::chrono::milliseconds timeout) {
  if (software == SoftwareId::Cli) {
    const auto repo = update_repo();
    if (!repo) return std::nullopt;
    auto json = get_json(releases_api_base() + "/repos/" + *repo + "/releases/latest", timeout);
    // The tag pointer and the view taken from it refer into json, so json has to stay alive until
    // the result is copied out.
    const auto* tag = json && json->is_object() ? json->find("tag_name") : nullptr;
    if (!tag || !tag->is_string()) return std::nullopt;
    std::string_view t = tag->as_string();
    while (t.starts_with('v')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (software == SoftwareId::Sdk) {
    const std::string base =
        without_trailing_slash(env_or("OVIX_PACKAGE_INDEX_URL", "https://pypi.org"));
    auto json = get_json(base + "/pypi/ovix-sdk/json", timeout);
    const auto* info = json && json->is_object() ? json->find("info") : nullptr;
    const auto* version = info && info->is_object() ? info->find("version") : nullptr;
    if (!version || !version->is_string() || version->as_string().empty()) return std::nullopt;
    return version->as_string();
  }
  return std::nullopt;
}

}  // namespace ovix::doctor
