#pragma once
// The command line's downloads: `http_get` sends a GET through the one process-wide agent
// (`User-Agent` "ovix-cli/" + version, at most 5 redirects, no proxy), and `copy_download_body`
// streams a body into a sink in 64 KiB chunks under an overall deadline and a byte limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "sdk/net/http_client.hpp"

namespace ovix::cli {

inline constexpr std::size_t kDownloadChunk = 64 * 1024;
inline constexpr std::uint64_t kMaxDownloadBytes = 268'435'456;  // 256 MiB
inline constexpr std::chrono::seconds kDownloadDeadline{600};

/// The agent of every `http_get`, made on first use and kept for the process.
sdk::net::HttpAgent& shared_http_agent();
/// Its settings: connect 10 s, read 60 s, no overall time-out, 5 redirects, the user agent; the
/// process's stop (`interrupted()`) ends a request in any of its waits with `Cancelled`.
sdk::net::HttpSettings shared_http_settings();

/// A failed `http_get`: the client's error, or a status of 400 or above with the response.
struct HttpGetError {
  sdk::net::HttpError error;
  long status = 0;  ///< set for an error status
  std::optional<sdk::net::HttpResponse> response;
  std::string text() const;
};

/// GET `url` through `shared_http_agent`, waiting for the response head.
Result<sdk::net::HttpResponse, HttpGetError> http_get(const std::string& url);
/// The same through another agent (one with the same rules and other settings).
Result<sdk::net::HttpResponse, HttpGetError> http_get(sdk::net::HttpAgent& agent,
                                                      const std::string& url);

using DownloadReader = std::function<Result<std::size_t, std::string>(std::span<char>)>;
using DownloadWriter = std::function<Result<void, std::string>(std::span<const char>)>;
using DownloadProgress = std::function<void(std::uint64_t)>;
using DownloadClock = std::function<std::chrono::steady_clock::time_point()>;

/// The limit a caller's `max_bytes` gives: itself from 1 to 256 MiB, else 256 MiB.
std::uint64_t effective_download_limit(std::uint64_t max_bytes);

/// Copies the body from `read` to `write` and returns the bytes copied. Failures, in the order
/// tested: "download timed out after 600s", "download interrupted" (the read's error as
/// cause), "download exceeds {limit} bytes, aborting" (the crossing chunk is not written),
/// "write failed" (the write's error as cause). `progress` advances once per chunk.
Result<std::uint64_t, CommandFailure> copy_download_body(const DownloadReader& read,
                                                         const DownloadWriter& write,
                                                         std::uint64_t max_bytes,
                                                         const DownloadProgress& progress,
                                                         const DownloadClock& now = {});

/// A reader over a response's body. `cancelled` (when given) is set once a read fails because
/// the request was cancelled (the process's stop).
DownloadReader response_reader(sdk::net::HttpResponse& response, bool* cancelled = nullptr);

}  // namespace ovix::cli
