#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ovix::base::json {

/// The kinds of a JSON value, in the order of `Value`'s alternatives.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Value;
struct Member;

/// A JSON array: elements in order.
using Array = std::vector<Value>;

/// A JSON number held as its exact decimal text, so that integers of any width up to 64 bits
/// keep every digit and floats keep their shortest round-trip text. Writing copies the text.
class Number {
 public:
  /// The class of the text: an integer from 0 to 18446744073709551615 (Unsigned), an integer
  /// from -1 down to -9223372036854775808 (Negative), or anything else (Float: a fraction,
  /// an exponent, "-0", or an integer beyond those ranges).
  enum class Form : std::uint8_t { Unsigned, Negative, Float };

  Number() : text_("0") {}
  static Number from(std::uint64_t v);
  static Number from(std::int64_t v);
  /// Shortest round-trip text of the value in its own width; nullopt for NaN and infinities.
  static std::optional<Number> from(double v);
  static std::optional<Number> from(float v);
  /// Takes `text` as it stands if it is a JSON number ("-"? int frac? exp?); else nullopt.
  static std::optional<Number> parse(std::string_view text);

  const std::string& text() const { return text_; }
  Form form() const { return form_; }
  bool is_integer() const { return form_ != Form::Float; }

  /// The integer value when the text is an integer that fits; nullopt otherwise.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  /// The nearest double (correctly rounded from the text; infinity when it overflows).
  double as_f64() const;
  /// The nearest float, rounded once from the text (infinity when it overflows).
  float as_f32() const;

  friend bool operator==(const Number& a, const Number& b) { return a.text_ == b.text_; }

 private:
  friend class Reader;
  Number(std::string text, Form form) : text_(std::move(text)), form_(form) {}
  std::string text_;
  Form form_ = Form::Unsigned;
};

/// A JSON object whose members are kept ordered by key, comparing the keys' bytes as unsigned
/// values; a key occurs once. Iteration and writing follow that order.
class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // Defined where `Member` is complete, so that the header compiles with either standard
  // library rule for vectors of incomplete types.
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  Object(std::initializer_list<Member> members);
  /// Builds an object from members in any order in O(n log n); of equal keys the last wins.
  static Object from_members(std::vector<Member> members);

  /// Inserts or replaces the member `key`; returns its value. Appending keys in ascending
  /// order costs O(1), any other insert O(n).
  Value& insert(std::string key, Value value);
  /// The value of `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// Removes `key`; returns whether it was present.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

/// The in-memory JSON document: null, boolean, number, string, array or object.
///
/// Building nested values:
///   json::Value v = json::Value::object({{"type", "object"},
///                                        {"minimum", 0.0},
///                                        {"required", json::Value::array({"a", "b"})}});
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i)
      : v_(std::is_signed_v<I> ? Number::from(static_cast<std::int64_t>(i))
                               : Number::from(static_cast<std::uint64_t>(i))) {}
  /// A finite double becomes its shortest text ("0.0", "0.25", "1e+20"); NaN and the
  /// infinities become null.
  Value(double d);
  /// As for double, but the shortest text of the 32-bit value (0.1f is "0.1").
  Value(float f);
  Value(Number n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  template <class T>
  Value(T*) = delete;  // no pointer silently turned into a boolean

  static Value array(std::initializer_list<Value> elements) { return Value(Array(elements)); }
  static Value object(std::initializer_list<Member> members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held alternative; calling one of another kind is a programming error
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  /// The member `key` of an object, or nullptr (also for a value that is no object).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

/// One member of an object.
struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

}  // namespace ovix::base::json
