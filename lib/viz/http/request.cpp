/*
 * Parses the head of an HTTP/1.0 or 1.1 request and looks up headers, path and query in the
 * result. `parse_request_head` keeps no state between calls: while it reports `Incomplete`, the
 * caller adds bytes and passes the whole buffer again. The lookups return views, so the `Request`
 * or query text they were given must outlive them.
 */
#include "viz/http/request.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"

namespace ovix::viz::http {
namespace {

constexpr std::size_t kMaxHeaders = 100;

bool is_tchar(unsigned char c) {
  if (base::is_ascii_alnum(static_cast<char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// Refuses spaces and control bytes but lets bytes above 0x7f through. The cast matters where
// `char` is signed, since those bytes would otherwise compare as negative.
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

// An empty value is allowed. Tab is the only control byte accepted, so a stray CR or LF inside a
// line is refused.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Gives a value only when the header occurs exactly once. `count` tells the other cases apart: 0
// means missing, and 2 means it was sent twice, in which case neither value is chosen.
std::optional<std::string_view> Request::header(std::string_view name, std::size_t* count) const {
  std::optional<std::string_view> value;
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (base::equals_ignore_ascii_case(k, name)) {
      ++n;
      value = v;
    }
  }
  if (count) *count = n;
  if (n != 1) return std::nullopt;
  return value;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Splits at the first '?' only, so "/a?x=1?y" gives "x=1?y". Both "/a" and "/a?" give an empty
// query.
std::string_view Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// The request may be partly filled after a failure, so it is to be used only when the status is
// `Complete`. `head_size` is then the offset of the first byte after the blank line.
ParseResult parse_request_head(std::string_view buffer, std::size_t max_head) {
  ParseResult result;
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A request line must start with a token character; refuse early what cannot be HTTP.
    if (!buffer.empty() && !is_tchar(static_cast<unsigned char>(buffer.front()))) {
      result.status = ParseStatus::Invalid;
    } else {
      // A full buffer without the blank line can't become valid, as the end of the head would lie
      // beyond the limit.
      result.status = buffer.size() >= max_head ? ParseStatus::TooLarge : ParseStatus::Incomplete;
    }
    return result;
  }
  // The limit includes the blank line: with a limit of 100, an `end` of 96 passes and 97 doesn't.
  if (end + 4 > max_head) {
    result.status = ParseStatus::TooLarge;
    return result;
  }
  // Keeps the last line's CRLF and drops the blank line, so the header loop can stop at an empty
  // rest. For "GET / HTTP/1.1" without headers, `end` is 14, this part is 16 bytes and `head_size`
  // becomes 18.
  std::string_view head = buffer.substr(0, end + 2);  // every line ends in CRLF
  // Set in advance, so that each early return below reports a malformed head.
  result.status = ParseStatus::Invalid;

  auto next_line = [&head]() -> std::optional<std::string_view> {
    const auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    return line;
  };

  auto line = next_line();
  if (!line) return result;
  // Exactly two single spaces are accepted: a doubled first space leaves the target empty, and any
  // later extra one ends up in the version, which must match exactly.
  const auto sp1 = line->find(' ');
  if (sp1 == std::string_view::npos) return result;
  const auto sp2 = line->find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return result;
  const std::string_view method = line->substr(0, sp1);
  const std::string_view target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line->substr(sp2 + 1);
  if (!is_token(method) || !is_target(target)) return result;
  if (version == "HTTP/1.1") {
    result.request.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    result.request.minor_version = 0;
  } else {
    return result;
  }
  if (line->find_first_of("\r\n") != std::string_view::npos) return result;
  result.request.method = std::string(method);
  result.request.target = std::string(target);

  while (!head.empty()) {
    auto field = next_line();
    if (!field) return result;
    // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value. A space before the
    // colon, or a continuation line that starts with one, fails the name check.
    const auto colon = field->find(':');
    if (colon == std::string_view::npos) return result;
    const std::string_view name = field->substr(0, colon);
    const std::string_view value = field->substr(colon + 1);
    if (!is_token(name) || !is_field_value(value)) return result;
    if (result.request.headers.size() >= kMaxHeaders) return result;
    result.request.headers.emplace_back(std::string(name), std::string(trim_ows(value)));
  }
  result.status = ParseStatus::Complete;
  result.head_size = end + 4;
  return result;
}

// The first match wins and nothing is percent-decoded. In "a=1&b&a=2", "a" gives "1", "b" gives an
// empty value, and "c" gives no value at all.
std::optional<std::string_view> query_parameter(std::string_view query, std::string_view name) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken
// depends on the length and not on where the texts differ. `volatile` keeps the compiler from
// cutting the loop short. Texts of unequal length return at once.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace ovix::viz::http
