#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::korvel::xml {

// A byte-exact XML event reader: every event carries the exact bytes it was read from, so a
// writer that copies `raw` of every event reproduces the input. Text is not trimmed, empty
// elements are their own kind, and an end tag must match its start tag.

enum class EventKind { Text, Start, Empty, End, Comment, Instruction, CData, Doctype };

struct Event {
  EventKind kind = EventKind::Text;
  std::string_view raw;    ///< the event's bytes in the input
  std::string_view name;   ///< element name (Start, Empty, End)
  std::string_view attrs;  ///< bytes between the name and ">" or "/>" (Start, Empty)
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  /// The next event, none at the end of a well-formed input, or an error message with the
  /// byte offset of the problem.
  Result<std::optional<Event>, std::string> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

/// The value of attribute `name` in a tag's attribute bytes, as written (entities are not
/// decoded); none when absent. Attributes whose syntax is broken are skipped.
std::optional<std::string_view> find_attribute(std::string_view attrs, std::string_view name);

}  // namespace ovix::korvel::xml
