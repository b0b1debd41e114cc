/*
 * Scans a document line by line for one key under a top-level `metadata` mapping. Three values
 * carry over from line to line: whether the opening "---" was seen, whether the scan is inside
 * `metadata`, and the indent of its keys. Each pass cuts one line off the front of the `document`
 * view, until a match, a second "---" or the end of the text.
 */
#include "commands/update/front_matter.hpp"

#include "base/text/trim.hpp"

namespace ovix::cli::update {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> front_matter_value(std::string_view document, std::string_view key) {
  bool first = true;
  bool in_metadata = false;
  // The indent of the keys under metadata, set by the first of them.
  constexpr std::size_t kNoIndent = std::string_view::npos;
  std::size_t indent = kNoIndent;
  while (true) {
    const auto nl = document.find('\n');
    std::string_view line = document.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = base::trim_ascii_whitespace(line);
    if (first) {
      if (trimmed != "---") return std::nullopt;
      first = false;
    } else if (trimmed == "---") {
      return std::nullopt;
    } else if (!trimmed.empty() && !trimmed.starts_with('#')) {
      if (!is_blank(line.front())) {
        const auto colon = trimmed.find(':');
        const std::string_view k = trimmed.substr(0, colon);
        const std::string_view v = colon == std::string_view::npos
                                       ? std::string_view()
                                       : base::trim_ascii_whitespace(trimmed.substr(colon + 1));
        // Only a bare "metadata:", or one followed by a comment, opens the block; "metadata: x"
        // does not, and the next unindented key closes it.
        in_metadata = k == "metadata" && (v.empty() || v.starts_with('#'));
        indent = kNoIndent;
      } else if (in_metadata) {
        std::size_t n = 0;
        while (n < line.size() && base::trim_ascii_whitespace(line.substr(n, 1)).empty()) ++n;
        if (indent == kNoIndent) indent = n;
        // The colon must follow the key at once: "version" matches "version: 1" but not "versions:
        // 1". Deeper lines fail on the indent.
        if (n == indent && trimmed.starts_with(key) &&
            trimmed.substr(key.size()).starts_with(':')) {
          const auto value = base::trim_ascii_whitespace(
              trim_quotes(base::trim_ascii_whitespace(trimmed.substr(key.size() + 1))));
          // The first match decides, so a later duplicate is not tried when this value is empty.
          if (value.empty()) return std::nullopt;
          return std::string(value);
        }
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    document.remove_prefix(nl + 1);
  }
}

}  // namespace ovix::cli::update
