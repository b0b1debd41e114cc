#pragma once

// The request head of HTTP/1.x, parsed from raw bytes: request line and header fields. The
// target is kept as sent (no decoding of escapes); the parser never reads past the buffer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovix::viz::http {

struct Request {
  std::string method;
  std::string target;                                        ///< as sent
  int minor_version = 1;                                     ///< HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  ///< values without outer spaces

  /// The value of the header `name` (ASCII case-insensitive), when it occurs exactly once.
  /// `count` receives how often it occurs.
  std::optional<std::string_view> header(std::string_view name, std::size_t* count = nullptr) const;
  /// The target up to its first "?" (the whole target when it has none).
  std::string_view path() const;
  /// The text after the first "?", or empty.
  std::string_view query() const;
};

enum class ParseStatus {
  Incomplete,  ///< the head has not ended yet; read more (within the limit)
  Complete,
  Invalid,   ///< not an HTTP/1.x request head
  TooLarge,  ///< the head exceeds the limit
};

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  Request request;
  std::size_t head_size = 0;  ///< bytes of the head including its final empty line (Complete)
};

/// Parses the head at the start of `buffer`; heads longer than `max_head` bytes are TooLarge.
ParseResult parse_request_head(std::string_view buffer, std::size_t max_head);

/// The value of the query parameter `name` as sent (no decoding), when present.
std::optional<std::string_view> query_parameter(std::string_view query, std::string_view name);

/// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace ovix::viz::http
