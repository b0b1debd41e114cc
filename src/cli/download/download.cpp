#include "cli/download/download.hpp"

#include <fmt/format.h>

#include <array>

#include "app/interrupt.hpp"
#include "base/version.hpp"

namespace ovix::cli {

sdk::net::HttpSettings shared_http_settings() {
  sdk::net::HttpSettings settings;
  settings.user_agent = std::string("ovix-cli/") + kCliVersion;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.read_timeout = std::chrono::seconds(60);
  settings.total_timeout.reset();
  settings.max_redirects = 5;
  // A download ends where it waits once the command is told to stop.
  settings.cancelled = interrupted;
  return settings;
}

sdk::net::HttpAgent& shared_http_agent() {
  static sdk::net::HttpAgent agent(shared_http_settings());  // thread-safe, made once
  return agent;
}

std::string HttpGetError::text() const {
  if (status >= 400) return fmt::format("HTTP status {}", status);
  return error.message;
}

Result<sdk::net::HttpResponse, HttpGetError> http_get(sdk::net::HttpAgent& agent,
                                                      const std::string& url) {
  auto response = agent.get(url);
  if (!response) return fail(HttpGetError{std::move(response.error()), 0, std::nullopt});
  if (response->status() >= 400) {
    const long status = response->status();
    return fail(
        HttpGetError{{sdk::net::HttpError::Kind::Transport, fmt::format("HTTP status {}", status)},
                     status,
                     std::move(*response)});
  }
  return std::move(*response);
}

Result<sdk::net::HttpResponse, HttpGetError> http_get(const std::string& url) {
  return http_get(shared_http_agent(), url);
}

std::uint64_t effective_download_limit(std::uint64_t max_bytes) {
  return max_bytes >= 1 && max_bytes <= kMaxDownloadBytes ? max_bytes : kMaxDownloadBytes;
}

Result<std::uint64_t, CommandFailure> copy_download_body(const DownloadReader& read,
                                                         const DownloadWriter& write,
                                                         std::uint64_t max_bytes,
                                                         const DownloadProgress& progress,
                                                         const DownloadClock& now) {
  const auto clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
  const auto deadline = clock() + kDownloadDeadline;
  const std::uint64_t limit = effective_download_limit(max_bytes);
  std::array<char, kDownloadChunk> buffer;  // NOLINT: filled by each read
  std::uint64_t total = 0;
  for (;;) {
    if (clock() > deadline) {
      return fail(sdk_error_failure(
          fmt::format("download timed out after {}s", kDownloadDeadline.count())));
    }
    auto n = read(buffer);
    if (!n) return fail(CommandFailure(std::move(n.error())).context("download interrupted"));
    if (*n == 0) return total;
    total += *n;
    if (total > limit)
      return fail(sdk_error_failure(fmt::format("download exceeds {} bytes, aborting", limit)));
    if (auto w = write(std::span<const char>(buffer.data(), *n)); !w) {
      return fail(CommandFailure(std::move(w.error())).context("write failed"));
    }
    if (progress) progress(*n);
  }
}

DownloadReader response_reader(sdk::net::HttpResponse& response, bool* cancelled) {
  return [&response, cancelled](std::span<char> out) -> Result<std::size_t, std::string> {
    auto n = response.read(out);
    if (!n) {
      if (cancelled != nullptr) *cancelled = n.error().kind == sdk::net::HttpError::Kind::Cancelled;
      return fail(std::move(n.error().message));
    }
    return *n;
  };
}

}  // namespace ovix::cli
