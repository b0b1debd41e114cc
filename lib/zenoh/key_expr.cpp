#include "zenoh/key_expr.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text/split.hpp"
#include "base/text/utf8.hpp"

namespace ovix::zenoh {
namespace {

bool is_verbatim(std::string_view chunk) { return !chunk.empty() && chunk.front() == '@'; }

/// Whether one chunk of each side can stand for the same key chunk ("**" handled by caller).
bool chunks_intersect(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (is_verbatim(a) || is_verbatim(b)) return false;
  return a == "*" || b == "*";
}

}  // namespace

Result<void, std::string> validate_key_expr(std::string_view key) {
  auto bad = [&](std::string_view why) {
    return fail(
        fmt::format("invalid key expression \"{}\": {}", base::decode_utf8_lossy(key), why));
  };
  if (key.empty()) return bad("empty");
  if (!base::is_valid_utf8(key)) return bad("not valid UTF-8");
  // Chunk by chunk in place: every key a peer puts is checked, and nothing is allocated for it.
  for (std::string_view rest = key;;) {
    const std::size_t end = rest.find('/');
    const std::string_view chunk = rest.substr(0, end);
    if (chunk.empty()) return bad("empty chunk");
    if (chunk.find_first_of("#?$") != std::string_view::npos) return bad("reserved character");
    if (chunk != "*" && chunk != "**" && chunk.find('*') != std::string_view::npos) {
      return bad("'*' must be a whole chunk");
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

bool key_exprs_intersect(std::string_view a, std::string_view b) {
  // Without a wildcard on either side every chunk must be the same: the keys are. This is the
  // common case (a put's key against an exact declaration), and it allocates nothing.
  if (a.find('*') == std::string_view::npos && b.find('*') == std::string_view::npos) {
    return a == b;
  }
  const auto ca = base::split_on(a, '/');
  const auto cb = base::split_on(b, '/');
  const std::size_t na = ca.size();
  const std::size_t nb = cb.size();
  // memo[i * (nb + 1) + j]: 0 unknown, 1 no, 2 yes, for the suffixes ca[i..] and cb[j..].
  std::vector<unsigned char> memo((na + 1) * (nb + 1), 0);
  auto go = [&](auto& self, std::size_t i, std::size_t j) -> bool {
    unsigned char& m = memo[i * (nb + 1) + j];
    if (m != 0) return m == 2;
    bool r = false;
    if (i == na && j == nb) {
      r = true;
    } else if (i < na && ca[i] == "**") {
      // "**" covers nothing more, or takes the next chunk of b (never a verbatim one).
      r = self(self, i + 1, j) || (j < nb && !is_verbatim(cb[j]) && self(self, i, j + 1));
    } else if (j < nb && cb[j] == "**") {
      r = self(self, i, j + 1) || (i < na && !is_verbatim(ca[i]) && self(self, i + 1, j));
    } else if (i < na && j < nb) {
      r = chunks_intersect(ca[i], cb[j]) && self(self, i + 1, j + 1);
    }
    m = r ? 2 : 1;
    return r;
  };
  return go(go, 0, 0);
}

}  // namespace ovix::zenoh
