#pragma once

// Definitions of the compact codec templates. Include only where the codec is instantiated
// (core/codec/codec_instances.cpp) or where a record private to this library is encoded.

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"
#include "core/codec/kinds.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/member_kinds.hpp"

namespace ovix::core::internal {

template <class T>
inline constexpr bool kIsVarintUnsigned =
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::uint64_t>;
template <class T>
inline constexpr bool kIsVarintSigned =
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::int64_t>;

/// Fewest bytes any value of T takes; bounds element counts announced by the input.
template <class T>
constexpr std::size_t min_compact_size() {
  if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_same_v<T, double>) {
    return 8;
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> * min_compact_size<typename T::value_type>();
  } else if constexpr (Record<T>) {
    std::size_t total = 0;
    for_each_field<T>([&](const auto& f) {
      total += min_compact_size<typename std::remove_cvref_t<decltype(f)>::member_type>();
    });
    return total;
  } else {
    return 1;  // one byte at least: integers, bool, string/list length, option tag, enum
  }
}

/// Numbers whose compact form has a fixed width: the floats (little-endian IEEE 754) and the
/// 8-bit integers. A run of them is copied as one block where the form is the memory image:
/// bytes always, floats on a little-endian host.
template <class T>
inline constexpr bool kCopiesAsBytes = std::is_same_v<T, std::uint8_t> ||
                                       std::is_same_v<T, std::int8_t> ||
                                       ((std::is_same_v<T, float> ||
                                         std::is_same_v<T, double>)&&std::endian::native ==
                                            std::endian::little &&
                                        std::numeric_limits<T>::is_iec559);

/// A record whose traits list exceptions of its compact form (`CompactFieldRule`).
template <class T>
concept HasCompactRules = Record<T> && requires {
  TypeTraits<T>::compact_rules;
};

/// The rule of field I of T: the one its traits list, or the default rule.
template <class T, std::size_t I>
constexpr CompactFieldRule compact_rule() {
  if constexpr (HasCompactRules<T>) {
    for (const CompactFieldRule& rule : TypeTraits<T>::compact_rules) {
      if (rule.field == std::get<I>(fields_of<T>).name) return rule;
    }
  }
  return {};
}

/// Whether every rule of T names one of its fields.
template <class T>
constexpr bool compact_rules_name_fields() {
  for (const CompactFieldRule& rule : TypeTraits<T>::compact_rules) {
    if (codec::match_field_name<T>(rule.field) == field_count<T>) return false;
  }
  return true;
}

/// Output into a caller's fixed buffer.
class SpanSink {
 public:
  explicit SpanSink(std::span<std::uint8_t> out) : p_(out.data()), end_(out.data() + out.size()) {}
  bool put(const std::uint8_t* bytes, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    if (n != 0) std::memcpy(p_, bytes, n);
    p_ += n;
    return true;
  }
  bool put_byte(std::uint8_t b) {
    if (p_ == end_) return false;
    *p_++ = b;
    return true;
  }
  /// A byte list: each byte is a piece of its own, so the region is filled up to its end.
  bool put_each(const std::uint8_t* bytes, std::size_t n) {
    const std::size_t taken = std::min(n, static_cast<std::size_t>(end_ - p_));
    if (taken != 0) std::memcpy(p_, bytes, taken);
    p_ += taken;
    return taken == n;
  }
  const std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
  std::uint8_t* end_;
};

/// Output appended to a growing vector; never fails.
class VectorSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  bool put(const std::uint8_t* bytes, std::size_t n) {
    out_.insert(out_.end(), bytes, bytes + n);
    return true;
  }
  bool put_byte(std::uint8_t b) {
    out_.push_back(b);
    return true;
  }
  bool put_each(const std::uint8_t* bytes, std::size_t n) { return put(bytes, n); }

 private:
  std::vector<std::uint8_t>& out_;
};

template <class Sink>
bool put_varint(Sink& sink, std::uint64_t value) {
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value);
  return sink.put(buf, n);
}

template <class U>
constexpr std::make_unsigned_t<U> zigzag(U n) {
  using Unsigned = std::make_unsigned_t<U>;
  return static_cast<Unsigned>((static_cast<Unsigned>(n) << 1) ^
                               static_cast<Unsigned>(n >> (std::numeric_limits<U>::digits)));
}

template <class Float, class Bits>
void float_bytes(Float value, std::uint8_t (&out)[sizeof(Float)]) {
  Bits bits = std::bit_cast<Bits>(value);
  for (std::size_t i = 0; i < sizeof(Float); ++i)
    out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class Sink, class T>
bool encode_value(Sink& sink, const T& value);

/// Field I of record T, as its rule says.
template <class T, std::size_t I, class Sink, class M>
bool encode_field(Sink& sink, const M& member) {
  constexpr CompactFieldRule rule = compact_rule<T, I>();
  if constexpr (rule.varint) {
    static_assert(std::is_same_v<M, std::uint8_t>, "only an 8-bit field is written as a varint");
    return put_varint(sink, member);
  } else {
    return encode_value(sink, member);
  }
}

/// The elements of a list or array, without a length.
template <class Sink, class Range>
bool encode_elements(Sink& sink, const Range& elements) {
  using Element = typename Range::value_type;
  if constexpr (kCopiesAsBytes<Element>) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(elements.data());
    const std::size_t size = elements.size() * sizeof(Element);
    if constexpr (sizeof(Element) == 1) {
      // Bytes are pieces of their own: a byte list fills a fixed buffer up to its end.
      return sink.put_each(bytes, size);
    } else if (sink.put(bytes, size)) {
      // One bounds check and one copy. A run that does not fit is written element by element
      // below, so a fixed buffer holds the same whole elements as without the block copy.
      return true;
    }
  }
  for (const auto& element : elements) {
    if (!encode_value(sink, element)) return false;
  }
  return true;
}

template <class Sink, class T>
bool encode_value(Sink& sink, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return sink.put_byte(value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    return sink.put_byte(static_cast<std::uint8_t>(value));
  } else if constexpr (kIsVarintUnsigned<T>) {
    return put_varint(sink, value);
  } else if constexpr (kIsVarintSigned<T>) {
    return put_varint(sink, zigzag(value));
  } else if constexpr (std::is_same_v<T, float>) {
    std::uint8_t b[4];
    float_bytes<float, std::uint32_t>(value, b);
    return sink.put(b, 4);
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint8_t b[8];
    float_bytes<double, std::uint64_t>(value, b);
    return sink.put(b, 8);
  } else if constexpr (std::is_same_v<T, std::string> || IsInlineText<T>::value) {
    const std::string_view text = [&] {
      if constexpr (IsInlineText<T>::value) {
        return value.view();
      } else {
        return std::string_view(value);
      }
    }();
    return put_varint(sink, text.size()) &&
           sink.put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  } else if constexpr (IsVector<T>::value) {
    return put_varint(sink, value.size()) && encode_elements(sink, value);
  } else if constexpr (IsArray<T>::value) {
    return encode_elements(sink, value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return sink.put_byte(0);
    return sink.put_byte(1) && encode_value(sink, *value);
  } else if constexpr (HasCompactRules<T>) {
    static_assert(compact_rules_name_fields<T>(), "a compact rule names no field of the record");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (encode_field<T, I>(sink, std::get<I>(fields_of<T>).of(value)) && ...);
    }
    (std::make_index_sequence<field_count<T>>{});
  } else if constexpr (Record<T>) {
    bool ok = true;
    for_each_field<T>([&](const auto& f) { ok = ok && encode_value(sink, f.of(value)); });
    return ok;
  } else if constexpr (Enum<T>) {
    // A value outside the declared enumerators cannot be built by a decoder; written as the
    // position past the last one, it is refused by every reader.
    auto position = enum_position(value);
    return put_varint(sink, position ? *position : enum_info<T>.enumerators.size());
  } else {
    static_assert(sizeof(T) == 0, "type has no compact encoding");
  }
}

/// Input cursor. The first failure is kept and ends decoding.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* position() const { return p_; }

  bool fail(CompactError error) {
    error_ = error;
    return false;
  }
  CompactError error() const { return error_; }

  bool take_byte(std::uint8_t& out) {
    if (p_ == end_) return fail(CompactError::UnexpectedEnd);
    out = *p_++;
    return true;
  }

  bool take(std::size_t n, const std::uint8_t*& out) {
    if (remaining() < n) return fail(CompactError::UnexpectedEnd);
    out = p_;
    p_ += n;
    return true;
  }

  /// Varint of `bits` (16, 32 or 64): at most ceil(bits / 7) bytes, and the last allowed byte
  /// may carry no bits beyond the width.
  template <unsigned bits>
  bool take_varint(std::uint64_t& out, CompactError bad = CompactError::BadVarint) {
    constexpr unsigned max_bytes = (bits + 6) / 7;
    constexpr unsigned last_limit = (1u << (bits - 7 * (max_bytes - 1))) - 1;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      std::uint8_t b;
      if (!take_byte(b)) return false;
      if (i == max_bytes - 1) {
        if (b > last_limit) return fail(bad);
        value |= std::uint64_t{b} << (7 * i);
        out = value;
        return true;
      }
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return fail(bad);  // not reached
  }

  /// Length of a string or byte list, or count of a list. The count is not compared with the
  /// input left: the elements are read until the first one fails, and its error is the
  /// list's. Only a list of elements that may take no bytes at all is bounded by the input
  /// left, so that no count makes decoding run on without consuming input.
  bool take_count(std::size_t min_size, std::uint64_t& out) {
    std::uint64_t count;
    if (!take_varint<64>(count)) return false;
    if (min_size == 0 && count > remaining()) return fail(CompactError::UnexpectedEnd);
    out = count;
    return true;
  }

  /// Room to reserve for `count` elements of at least `min_size` bytes each: no more than the
  /// input left can hold.
  std::uint64_t reservable(std::uint64_t count, std::size_t min_size) const {
    const std::uint64_t fit = remaining() / (min_size == 0 ? 1 : min_size);
    return count < fit ? count : fit;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  CompactError error_ = CompactError::Deserialize;
};

template <class Float, class Bits>
Float float_from(const std::uint8_t* b) {
  Bits bits = 0;
  for (std::size_t i = 0; i < sizeof(Float); ++i) bits |= Bits{b[i]} << (8 * i);
  return std::bit_cast<Float>(bits);
}

template <class T>
bool decode_value(Reader& r, T& out);

/// A text: its length, its bytes, which must be UTF-8.
inline bool take_text(Reader& r, std::string_view& out) {
  std::uint64_t n;
  const std::uint8_t* b;
  if (!r.take_count(1, n) || !r.take(static_cast<std::size_t>(n), b)) return false;
  if (!base::is_valid_utf8(std::span<const std::uint8_t>(b, static_cast<std::size_t>(n)))) {
    return r.fail(CompactError::BadUtf8);
  }
  out = std::string_view(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  return true;
}

/// A list of at most `max_count` elements.
template <class V>
bool decode_list(Reader& r, V& out, std::uint64_t max_count) {
  using Element = typename V::value_type;
  constexpr std::size_t min_size = min_compact_size<Element>();
  std::uint64_t n;
  if (!r.take_count(min_size, n)) return false;
  if (n > max_count) return r.fail(CompactError::Deserialize);
  if constexpr (kCopiesAsBytes<Element>) {
    // One bounds check, one allocation, one copy. A count beyond the input fails as the
    // first element past the end would.
    const std::uint8_t* b = nullptr;
    if (n > r.remaining() / sizeof(Element) ||
        !r.take(static_cast<std::size_t>(n) * sizeof(Element), b)) {
      return r.fail(CompactError::UnexpectedEnd);
    }
    out.resize(static_cast<std::size_t>(n));
    if (n != 0) std::memcpy(out.data(), b, static_cast<std::size_t>(n) * sizeof(Element));
    return true;
  } else {
    // The elements already there are decoded into, their texts and lists keeping their
    // storage (every field is written); the list then grows or is cut to the count.
    const std::size_t kept = out.size() < n ? out.size() : static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < kept; ++i) {
      if (!decode_value(r, out[i])) return false;
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
    codec::reserve_bounded(out, kept + r.reservable(n - kept, min_size));
    for (std::uint64_t i = kept; i < n; ++i) {
      if (!decode_value(r, out.emplace_back())) return false;
    }
    return true;
  }
}

/// Field I of record T, as its rule says.
template <class T, std::size_t I, class M>
bool decode_field(Reader& r, M& member) {
  constexpr CompactFieldRule rule = compact_rule<T, I>();
  if constexpr (rule.varint) {
    static_assert(std::is_same_v<M, std::uint8_t>, "only an 8-bit field is written as a varint");
    std::uint64_t v;
    if (!r.template take_varint<32>(v)) return false;
    if (v > rule.max || v > std::numeric_limits<M>::max()) {
      return r.fail(CompactError::Deserialize);
    }
    member = static_cast<M>(v);
    return true;
  } else if constexpr (IsVector<M>::value) {
    return decode_list(r, member, rule.max);
  } else {
    static_assert(rule.max == CompactFieldRule{}.max,
                  "a limit is kept only on a list or a varint field");
    return decode_value(r, member);
  }
}

template <class T>
bool decode_value(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b;
    if (!r.take_byte(b)) return false;
    if (b > 1) return r.fail(CompactError::BadBool);
    out = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    std::uint8_t b;
    if (!r.take_byte(b)) return false;
    out = static_cast<T>(b);
    return true;
  } else if constexpr (kIsVarintUnsigned<T>) {
    std::uint64_t v;
    if (!r.template take_varint<std::numeric_limits<T>::digits>(v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (kIsVarintSigned<T>) {
    using Unsigned = std::make_unsigned_t<T>;
    std::uint64_t v;
    if (!r.template take_varint<std::numeric_limits<Unsigned>::digits>(v)) return false;
    const auto u = static_cast<Unsigned>(v);
    out = static_cast<T>(static_cast<Unsigned>(u >> 1) ^ static_cast<Unsigned>(-(u & 1)));
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    const std::uint8_t* b;
    if (!r.take(4, b)) return false;
    out = float_from<float, std::uint32_t>(b);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    const std::uint8_t* b;
    if (!r.take(8, b)) return false;
    out = float_from<double, std::uint64_t>(b);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (!take_text(r, text)) return false;
    out.assign(text);
    return true;
  } else if constexpr (IsInlineText<T>::value) {
    std::string_view text;
    if (!take_text(r, text)) return false;
    out.clear();
    if (!out.append(text)) return r.fail(CompactError::Deserialize);
    return true;
  } else if constexpr (IsVector<T>::value) {
    return decode_list(r, out, std::numeric_limits<std::uint64_t>::max());
  } else if constexpr (IsArray<T>::value) {
    if constexpr (kCopiesAsBytes<typename T::value_type>) {
      constexpr std::size_t size = std::tuple_size_v<T> * sizeof(typename T::value_type);
      const std::uint8_t* b;
      if (!r.take(size, b)) return false;
      if constexpr (size != 0) std::memcpy(out.data(), b, size);
      return true;
    } else {
      for (auto& element : out) {
        if (!decode_value(r, element)) return false;
      }
      return true;
    }
  } else if constexpr (IsOptional<T>::value) {
    std::uint8_t tag;
    if (!r.take_byte(tag)) return false;
    if (tag == 0) {
      out.reset();
      return true;
    }
    if (tag != 1) return r.fail(CompactError::BadOptionTag);
    return decode_value(r, out.emplace());
  } else if constexpr (HasCompactRules<T>) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (decode_field<T, I>(r, std::get<I>(fields_of<T>).of(out)) && ...);
    }
    (std::make_index_sequence<field_count<T>>{});
  } else if constexpr (Record<T>) {
    bool ok = true;
    for_each_field<T>([&](const auto& f) { ok = ok && decode_value(r, f.of(out)); });
    return ok;
  } else if constexpr (Enum<T>) {
    std::uint64_t position;
    if (!r.template take_varint<32>(position, CompactError::BadEnumPosition)) return false;
    auto value = enum_at<T>(position);
    if (!value) return r.fail(CompactError::Deserialize);
    out = *value;
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type has no compact decoding");
  }
}

}  // namespace ovix::core::internal

namespace ovix::core {

template <class T>
Result<std::size_t, CompactError> compact_encode(const T& value, std::span<std::uint8_t> out) {
  internal::SpanSink sink(out);
  if (!internal::encode_value(sink, value)) return fail(CompactError::BufferFull);
  return static_cast<std::size_t>(sink.position() - out.data());
}

template <class T>
void compact_append(const T& value, std::vector<std::uint8_t>& out) {
  internal::VectorSink sink(out);
  internal::encode_value(sink, value);
}

template <class T>
Result<Decoded<T>, CompactError> compact_decode_with_rest(std::span<const std::uint8_t> in) {
  // Decoded into the result itself, which is the one object returned: the value is never
  // moved afterwards.
  internal::Reader reader(in);
  Result<Decoded<T>, CompactError> decoded(tl::in_place);
  if (internal::decode_value(reader, decoded->value)) {
    decoded->rest = in.subspan(static_cast<std::size_t>(reader.position() - in.data()));
  } else {
    decoded = fail(reader.error());
  }
  return decoded;
}

template <class T>
Result<std::span<const std::uint8_t>, CompactError> compact_decode_into(
    std::span<const std::uint8_t> in, T& out) {
  internal::Reader reader(in);
  if (!internal::decode_value(reader, out)) return fail(reader.error());
  return in.subspan(static_cast<std::size_t>(reader.position() - in.data()));
}

}  // namespace ovix::core

/// Explicit instantiation of the compact codec for one type (use at global scope; names are
/// looked up in ovix::core).
#define OVIX_INSTANTIATE_COMPACT(T)                                                                \
  namespace ovix::core {                                                                           \
  template Result<std::size_t, CompactError> compact_encode<T>(const T&, std::span<std::uint8_t>); \
  template void compact_append<T>(const T&, std::vector<std::uint8_t>&);                           \
  template Result<Decoded<T>, CompactError> compact_decode_with_rest<T>(                           \
      std::span<const std::uint8_t>);                                                              \
  template Result<std::span<const std::uint8_t>, CompactError> compact_decode_into<T>(             \
      std::span<const std::uint8_t>, T&);                                                          \
  }
