#pragma once
// The program's one HTTP client (libcurl): GET requests whose response head is waited for and
// whose body is then pulled by the caller in pieces, so that a large file streams to its sink
// and a cap on the body is the caller's. Certificate checks are always on; plain http is
// accepted only towards a loopback host (tests), every other request must be https, redirects
// included; proxy settings of the environment are never used. An agent shares its connections
// between its requests and threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk::net {

struct HttpSettings {
  /// The `User-Agent` header; none is sent when empty.
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  /// A transfer that receives nothing for this long fails (the per-read time-out).
  std::chrono::milliseconds read_timeout{60'000};
  /// The whole request, head and body; none: unbounded.
  std::optional<std::chrono::milliseconds> total_timeout;
  /// Redirects followed (each hop checked like the first URL); 0: a 3xx reply is the response.
  int max_redirects = 0;
  /// Polled while a request waits (at least every 50 ms); true ends it with `Cancelled`.
  std::function<bool()> cancelled;
};

struct HttpError {
  enum class Kind {
    InvalidUrl,  ///< not a URL, or a scheme or host this client refuses
    Transport,   ///< resolution, connect, TLS, a broken transfer
    TimedOut,
    TooManyRedirects,
    Cancelled,
    Client,  ///< the client could not be set up
  };
  Kind kind = Kind::Transport;
  std::string message;
};

/// A response whose head has arrived; the body is read from it. Move-only; dropping it ends
/// the transfer.
class HttpResponse {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const;
  /// The URL that answered (after redirects).
  const std::string& url() const;
  /// The last value of header `name` (compared without case), trimmed.
  std::optional<std::string> header(std::string_view name) const;
  /// `Content-Length` when present and a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
  /// Up to `out.size()` bytes of the body; 0 at its end.
  Result<std::size_t, HttpError> read(std::span<char> out);
  /// The rest of the body; more than `cap` bytes fails with "response body larger than {cap}
  /// bytes" (nothing beyond the cap is kept).
  Result<std::string, HttpError> read_all(std::size_t cap);

 private:
  std::unique_ptr<Transfer> transfer_;
};

/// Sends requests with one set of settings over a shared connection pool.
class HttpAgent {
 public:
  explicit HttpAgent(HttpSettings settings);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  /// GET `url` with the extra `headers`, waiting for the response head. Every status is a
  /// response; the caller judges it.
  Result<HttpResponse, HttpError> get(
      const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {});

  /// POST `body` to `url` with the extra `headers` (no redirect is followed for a POST: a 3xx
  /// is the response), waiting for the response head.
  Result<HttpResponse, HttpError> post(
      const std::string& url, std::string body,
      const std::vector<std::pair<std::string, std::string>>& headers = {});

  const HttpSettings& settings() const { return settings_; }

  /// The shared connections (internal).
  struct Pool;

 private:
  Result<HttpResponse, HttpError> request(
      const std::string& url, const std::string* body,
      const std::vector<std::pair<std::string, std::string>>& headers);

  HttpSettings settings_;
  std::shared_ptr<Pool> pool_;
};

/// The check every request URL (and redirect target) passes: https, or http to 127.0.0.1,
/// [::1] or localhost. The error names the URL.
Result<void, HttpError> check_request_url(std::string_view url);

}  // namespace ovix::sdk::net
