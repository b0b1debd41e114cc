/*
 * Keeps text as a list of styled runs and turns it into a plain or an ANSI string. Runs enter
 * through `push` alone, so none is empty and neighbours differ in style. `strip_ansi` and
 * `display_width` work on any string, independently of the runs.
 */
#include "args/styled_text.hpp"

namespace ovix::cli::args {

StyledText& StyledText::push(Style style, std::string_view text) {
  if (text.empty()) return *this;
  if (!runs_.empty() && runs_.back().style == style) {
    runs_.back().text += text;
  } else {
    runs_.push_back({style, std::string(text)});
  }
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  for (const Run& run : other.runs_) push(run.style, run.text);
  return *this;
}

std::string StyledText::str() const {
  std::string out;
  for (const Run& run : runs_) out += run.text;
  return out;
}

std::string StyledText::ansi() const {
  std::string out;
  for (const Run& run : runs_) {
    const std::string_view sgr = sgr_of(run.style);
    if (sgr.empty()) {
      out += run.text;
      continue;
    }
    out += "\x1b[";
    out += sgr;
    out += 'm';
    out += run.text;
    // The reset after each styled run keeps its style from spilling into the text that follows.
    out += "\x1b[0m";
  }
  return out;
}

std::string StyledText::render(bool color, std::string (*shown)(std::string_view)) const {
  StyledText out;
  // Rebuilding through `push` drops a run for which `shown` returns nothing, so no bare escapes
  // are left behind.
  for (const Run& run : runs_) out.push(run.style, shown(run.text));
  return out.render(color);
}

std::string_view sgr_of(Style style) noexcept {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Heading:
      return "1;92";
    case Style::Error:
      return "1;31";
    case Style::Literal:
      return "1;96";
    case Style::Placeholder:
      return "36";
    case Style::Valid:
      return "32";
    case Style::Invalid:
      return "33";
    case Style::Tip:
      return "32";
  }
  return "";
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Parameter characters such as those of "1;92" lie below 0x40, so the scan stops at the
      // closing `m`. A sequence that is never closed swallows the rest of the text.
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;  // skip the final byte too
      continue;
    }
    out += text[i];
  }
  return out;
}

std::size_t display_width(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text) {
    // Skips UTF-8 continuation bytes (10xxxxxx): "é" is the bytes C3 A9 and counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace ovix::cli::args
