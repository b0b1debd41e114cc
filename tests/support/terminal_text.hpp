#pragma once

// What a terminal made of the bytes a program wrote: the text without its control sequences,
// and whether anything else than text and the program's own control sequences reached it.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovix::test {

/// The length of the control sequence (CSI: ESC '[' parameters, one final byte from 0x40 to
/// 0x7E) at the start of `s`; 0 when `s` does not start with a whole one.
inline std::size_t control_sequence_length(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x3F) return 0;  // not a parameter or intermediate byte
  }
  return 0;
}

/// `raw` without its control sequences (styles, cursor moves) and carriage returns.
inline std::string without_styles(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (const std::size_t n = control_sequence_length(raw.substr(i))) {
      i += n;
      continue;
    }
    if (raw[i] != '\r') out += raw[i];
    ++i;
  }
  return out;
}

/// Empty when `raw` holds only text, line ends, tabs and whole control sequences; else what is
/// wrong and where: the program's own styling shown as text (a style sequence, ESC '['
/// digits and ';' then 'm', made visible as outside text is: "\x1b[1m") or a raw control byte
/// (ESC outside a control sequence, BEL, DEL, a C1 byte's UTF-8 form). Outside text that
/// carries escape sequences of its own is expected as text: test it with other sequences than
/// styles ("\x1b[2J", "\x1b]0;...\x07").
inline std::string screen_fault(std::string_view raw) {
  auto near = [&](std::size_t at) {
    const std::size_t from = at < 40 ? 0 : at - 40;
    return " at " + std::to_string(at) + " in: " + std::string(raw.substr(from, 80));
  };
  for (std::size_t at = raw.find("\\x1b["); at != std::string_view::npos;
       at = raw.find("\\x1b[", at + 1)) {
    std::size_t end = at + 5;  // past the five characters "\\x1b["
    while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';')) ++end;
    if (end < raw.size() && raw[end] == 'm') return "styling shown as text" + near(at);
  }
  for (std::size_t i = 0; i < raw.size();) {
    if (const std::size_t n = control_sequence_length(raw.substr(i))) {
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(raw[i]);
    const bool c1 = c == 0xC2 && i + 1 < raw.size() &&
                    static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(raw[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F || c1) {
      return "raw control byte " + std::to_string(c) + near(i);
    }
    ++i;
  }
  return {};
}

}  // namespace ovix::test
