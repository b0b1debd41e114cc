/*
 * Downloads a description in two stages: first it finds the commit the main branch points to, then
 * it reads the file at exactly that commit, so text and commit in the result belong together. The
 * ref API is asked first and its failures are swallowed; the Atom feed is asked only if that gave
 * no usable commit, and its failures are returned. Every request goes through one helper that
 * turns transport errors, statuses from 400 up and failed reads into message strings.
 */
#include "commands/viz/model/description_fetch.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "sdk/net/http_client.hpp"
#include "sdk/storage/model_assets.hpp"

#ifndef OVIX_MODEL_API_BASE
#define OVIX_MODEL_API_BASE ""
#endif
#ifndef OVIX_MODEL_WEB_BASE
#define OVIX_MODEL_WEB_BASE ""
#endif
#ifndef OVIX_MODEL_RAW_BASE
#define OVIX_MODEL_RAW_BASE ""
#endif
#ifndef OVIX_MODEL_REPO
#define OVIX_MODEL_REPO ""
#endif

namespace ovix::cli::viz {
namespace {

// Both replies are only searched for a commit, so 1 MiB bounds what is read for them.
constexpr std::size_t kReplyCap = 1024 * 1024;  // ref reply and feed
constexpr std::size_t kDescriptionCap = 7'340'032;

std::string setting(const char* name, const char* built_in) {
  const char* value = std::getenv(name);
  std::string s = value != nullptr ? value : built_in;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_commit(std::string_view s) {
  // The length is checked first, so a shortened commit is refused even if all its characters are
  // hexadecimal. Either letter case passes.
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

sdk::net::HttpAgent client_for(const DescriptionHosts& hosts) {
  sdk::net::HttpSettings settings;
  settings.user_agent = "ovix-sdk-model-assets";
  settings.total_timeout = hosts.request_timeout;
  // The callback is handed to the client, so the caller's cancellation reaches each request made
  // with it.
  settings.cancelled = hosts.cancelled;
  return sdk::net::HttpAgent(std::move(settings));
}

// GET `url`: the body of a reply below 400, else the failure.
Result<std::string, std::string> get_text(sdk::net::HttpAgent& agent, const std::string& url,
                                          std::size_t cap) {
  auto response = agent.get(url);
  if (!response)
    return fail(fmt::format("request to {} failed: {}", url, response.error().message));
  // An error status counts as failure before the body is read, so an error page is never taken for
  // a ref reply or a description.
  if (response->status() >= 400)
    return fail(fmt::format("{} answered HTTP status {}", url, response->status()));
  auto body = response->read_all(cap);
  if (!body) return fail(fmt::format("reading {} failed: {}", url, body.error().message));
  return std::move(*body);
}

}  // namespace

DescriptionHosts description_hosts_from_environment() {
  DescriptionHosts h;
  h.api_base = setting("OVIX_MODEL_API_BASE", OVIX_MODEL_API_BASE);
  h.web_base = setting("OVIX_MODEL_WEB_BASE", OVIX_MODEL_WEB_BASE);
  h.raw_base = setting("OVIX_MODEL_RAW_BASE", OVIX_MODEL_RAW_BASE);
  h.repo = setting("OVIX_MODEL_REPO", OVIX_MODEL_REPO);
  return h;
}

Result<FetchedDescription, std::string> fetch_description_file(const DescriptionHosts& hosts,
                                                               std::string_view path) {
  auto agent = client_for(hosts);
  // Stays empty until a source names a commit; the test for empty below is what decides whether
  // the feed is asked.
  std::string commit;
  // The ref API; any failure only sends the fetch to the feed.
  if (auto reply =
          get_text(agent, fmt::format("{}/repos/{}/git/ref/heads/main", hosts.api_base, hosts.repo),
                   kReplyCap)) {
    // A reply that arrives but holds no 40-digit commit is treated like a failed request and
    // leaves the feed to answer.
    if (auto sha = sdk::commit_from_ref_reply(*reply); sha && is_commit(*sha))
      commit = std::move(*sha);
  }
  if (commit.empty()) {
    auto feed = get_text(agent, fmt::format("{}/{}/commits/main.atom", hosts.web_base, hosts.repo),
                         kReplyCap);
    if (!feed) return fail(std::move(feed.error()));
    auto from_feed = sdk::commit_from_atom_feed(*feed);
    if (!from_feed) return fail(std::string("GitHub ref API and Atom fallback returned no commit"));
    commit = std::move(*from_feed);
  }
  auto text = fetch_raw_at_commit(hosts, commit, path, kDescriptionCap);
  if (!text) return fail(std::move(text.error()));
  return FetchedDescription{std::move(commit), std::move(*text)};
}

Result<std::string, std::string> fetch_raw_at_commit(const DescriptionHosts& hosts,
                                                     std::string_view commit, std::string_view path,
                                                     std::size_t cap) {
  // Builds a client of its own, so the raw request does not share the one used to look up the
  // commit.
  auto agent = client_for(hosts);
  return get_text(agent, fmt::format("{}/{}/{}/{}", hosts.raw_base, hosts.repo, commit, path), cap);
}

}  // namespace ovix::cli::viz
