/*
 * Builds and searches the JSON value model. A number is its decimal text plus a form, settled when
 * it is made; the `as_` conversions read the text anew and do not look at the form. An object is
 * one vector of members, sorted by key bytes with no key twice: `from_members` sets up that order,
 * `insert` and `erase` keep it, and the binary searches of the lookups depend on it, so code
 * walking the members must not change their keys.
 */
#include "base/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text/ascii.hpp"
#include "base/text/float.hpp"

namespace ovix::base::json {
namespace {

bool key_less(std::string_view a, std::string_view b) {
  // std::char_traits<char> compares as unsigned char, i.e. by bytes.
  return a.compare(b) < 0;
}

template <class F>
F to_float(const std::string& text) {
  F out{};
  text::parse_decimal(text, out);
  return out;
}

}  // namespace

// The longest texts, 20 digits or a minus and 19, fit the 24 bytes, so `to_chars` cannot run out
// of room and its error code is not checked.
Number Number::from(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number(std::string(buf, r.ptr), Form::Unsigned);
}

Number Number::from(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number(std::string(buf, r.ptr), v < 0 ? Form::Negative : Form::Unsigned);
}

std::optional<Number> Number::from(double v) {
  std::string t;
  if (!text::append_shortest(t, v)) return std::nullopt;
  return Number(std::move(t), Form::Float);
}

std::optional<Number> Number::from(float v) {
  std::string t;
  if (!text::append_shortest(t, v)) return std::nullopt;
  return Number(std::move(t), Form::Float);
}

// Accepts exactly the JSON number grammar, then picks the form by whether a 64-bit integer can
// hold the value.
std::optional<Number> Number::parse(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  bool neg = false;
  if (i < n && t[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= n || !is_ascii_digit(t[i])) return std::nullopt;
  // A leading zero stands alone: for `01` the scan stops at the `1`, and the length check below
  // rejects it.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && is_ascii_digit(t[i])) ++i;
  }
  bool is_float = false;
  if (i < n && t[i] == '.') {
    is_float = true;
    ++i;
    if (i >= n || !is_ascii_digit(t[i])) return std::nullopt;
    while (i < n && is_ascii_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_ascii_digit(t[i])) return std::nullopt;
    while (i < n && is_ascii_digit(t[i])) ++i;
  }
  if (i != n) return std::nullopt;
  // The form is provisional; `as_i64` and `as_u64` need only the text, which is in place from here
  // on.
  Number num(std::string(t), Form::Unsigned);
  if (is_float) {
    num.form_ = Form::Float;
  } else if (neg) {
    // `as_i64` reads `-0` as 0 and would lose the sign, so it is a float, as is
    // `-9223372036854775809`, one below the range.
    num.form_ = num.as_i64().has_value() && t != "-0" ? Form::Negative : Form::Float;
  } else {
    num.form_ = num.as_u64().has_value() ? Form::Unsigned : Form::Float;
  }
  return num;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (text_.empty() || text_[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // A stop before the end means a fraction or exponent: `1.0` halts at the point and gives no
  // integer.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> Number::as_i64() const {
  std::int64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

double Number::as_f64() const { return to_float<double>(text_); }
float Number::as_f32() const { return to_float<float>(text_); }

Object::~Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  // Sorted in place and stably: a few members (a record's fields) by insertion, which needs
  // no buffer, more by merging.
  constexpr std::size_t kInsertionSortLimit = 16;
  if (members.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // Strictly less, so equal keys do not pass each other; the last of a run must remain the
      // last one given.
      if (!key_less(members[i].key, members[i - 1].key)) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && key_less(m.key, members[j - 1].key); --j)
        members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return key_less(a.key, b.key); });
  }
  // Of a run of equal keys keep the last.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Sorted `a`, `b`:1, `b`:2 skips the first `b`, as the next key is equal, and writes `b`:2 to
    // slot 1. Writes stay at or before `i`, so the keys still to be compared are intact.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  Object o;
  o.members_ = std::move(members);
  return o;
}

// The returned reference holds only until members are next added or removed.
Value& Object::insert(std::string key, Value value) {
  // Keys arriving in ascending order are appended without a search. An equal last key fails the
  // strict comparison and goes on to be replaced below.
  if (members_.empty() || key_less(members_.back().key, key)) {
    members_.push_back(Member{std::move(key), std::move(value)});
    return members_.back().value;
  }
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, const std::string& k) { return key_less(m.key, k); });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

const Value* Object::find(std::string_view key) const {
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, std::string_view k) { return key_less(m.key, k); });
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

bool Object::erase(std::string_view key) {
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, std::string_view k) { return key_less(m.key, k); });
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }
Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// When `Number::from` has no number for `d`, `v_` keeps its default.
Value::Value(double d) {
  if (auto n = Number::from(d)) v_ = std::move(*n);
}

Value::Value(float f) {
  if (auto n = Number::from(f)) v_ = std::move(*n);
}

Value Value::object(std::initializer_list<Member> members) { return Value(Object(members)); }

const Value* Value::find(std::string_view key) const {
  // Null stands for both a value that is not an object and an absent key.
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

}  // namespace ovix::base::json
