#pragma once

// A small TOML writer that keeps the order in which keys are written, for records whose field
// order is part of their file layout (the user registry, the upgrade records).

#include <cstdint>
#include <string>
#include <string_view>

namespace ovix::sdk {

/// Appends TOML lines in call order. Keys are written bare when they consist of ASCII
/// letters, digits, "_" and "-", else as quoted strings; strings are basic strings with
/// `"`, `\` and control characters escaped. The caller is responsible for the document's
/// structure (plain keys of a table before its sub-tables).
class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void floating(std::string_view key, double value);
  void boolean(std::string_view key, bool value);
  /// A "[name]" header, after a blank line unless it is the first line.
  void table(std::string_view name);
  /// A "[[name]]" header, after a blank line unless it is the first line.
  void array_table(std::string_view name);

  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  void key(std::string_view key);
  void header(std::string_view open, std::string_view name, std::string_view close);
  std::string text_;
};

/// A TOML basic string of `value`, quotes included.
std::string toml_basic_string(std::string_view value);

/// A TOML key: bare when possible, else a basic string.
std::string toml_key(std::string_view key);

/// A TOML float text: the shortest text that reads back as `value`, always with a point or an
/// exponent ("1.0", "1e+20"); "nan", "inf", "-inf".
std::string toml_float(double value);

}  // namespace ovix::sdk
