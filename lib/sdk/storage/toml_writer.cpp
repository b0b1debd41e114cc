/*
 * Builds TOML text by appending to one string, in call order. The value methods write the key
 * first, then the value and a newline, while table headers share one helper that adds the brackets
 * and spacing. Quoting and float formatting live in free functions, which can also be used without
 * a writer.
 */
#include "sdk/storage/toml_writer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/text/float.hpp"

namespace ovix::sdk {

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative and pass the c < 0x20 test
    // below. Unsigned, they reach the output unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  // An empty key must be quoted, and so must one with a dot: bare, a.b would mean key b inside
  // table a.
  const bool bare = !key.empty() && key.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_-") == std::string_view::npos;
  return bare ? std::string(key) : toml_basic_string(key);
}

std::string toml_float(double value) {
  // NaN and the infinities are handled first because TOML has fixed words for them; the sign of a
  // NaN is dropped.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  base::text::append_shortest(out, value);
  return out;
}

void TomlWriter::key(std::string_view key) {
  text_ += toml_key(key);
  text_ += " = ";
}

void TomlWriter::string(std::string_view k, std::string_view value) {
  key(k);
  text_ += toml_basic_string(value);
  text_ += '\n';
}

void TomlWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  text_ += fmt::format("{}\n", value);
}

void TomlWriter::floating(std::string_view k, double value) {
  key(k);
  text_ += toml_float(value);
  text_ += '\n';
}

void TomlWriter::boolean(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true\n" : "false\n";
}

void TomlWriter::header(std::string_view open, std::string_view name, std::string_view close) {
  // The separator goes before the header, so the text neither starts nor ends with a blank line.
  if (!text_.empty()) text_ += '\n';
  text_ += open;
  text_ += toml_key(name);
  text_ += close;
  text_ += '\n';
}

void TomlWriter::table(std::string_view name) { header("[", name, "]"); }

// Repeating a name starts a further element of the same array; the keys written next belong to it.
void TomlWriter::array_table(std::string_view name) { header("[[", name, "]]"); }

}  // namespace ovix::sdk
