/*
 * Reads and writes the .npy array format. `parse` asks `data_offset` for the magic, version and
 * header length, hands the dictionary text to `DictParser`, and returns an `Array` that owns its
 * header but only views the caller's data, so those bytes must outlive it. The typed accessors
 * then go through `decode`, which compares dtype and size before copying. `item_bytes` and
 * `data_bytes` work from a header alone, which lets a caller learn the expected size before it has
 * the data. Writing goes through one `write` helper, which builds a padded version 1.0 header.
 */
#include "tactile_calibrator/formats/npy.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <optional>

#include "base/crash.hpp"

namespace ovix::tactile::npy {
namespace {

// Six bytes: the hex escape ends at `N`, which is no hex digit. The version therefore sits at
// bytes 6 and 7 and the header length starts at byte 8.
constexpr std::string_view kMagic = "\x93NUMPY";

// A cursor over the header dictionary's text.
class DictParser {
 public:
  explicit DictParser(std::string_view text) : s_(text) {}

  // Stops at the first error and leaves `pos_` where it was noticed, so a parser object serves for
  // one run. A comma loops back to the test for `}`, which is how a trailing comma is accepted.
  Result<Header, std::string> run() {
    Header h;
    bool has_descr = false, has_order = false, has_shape = false;
    skip_spaces();
    if (!eat('{')) return error("expected '{'");
    while (true) {
      skip_spaces();
      if (eat('}')) break;
      std::string key;
      if (!quoted(key)) return error("expected a quoted key");
      skip_spaces();
      if (!eat(':')) return error("expected ':'");
      skip_spaces();
      if (key == "descr") {
        if (has_descr) return error("duplicate key 'descr'");
        if (!quoted(h.descr)) return error("descr must be a string");
        has_descr = true;
      } else if (key == "fortran_order") {
        if (has_order) return error("duplicate key 'fortran_order'");
        // `word` matches a prefix only, so `Truex` passes here and fails afterwards, when neither
        // a comma nor a brace follows.
        if (word("True")) {
          h.fortran_order = true;
        } else if (word("False")) {
          h.fortran_order = false;
        } else {
          return error("fortran_order must be True or False");
        }
        has_order = true;
      } else if (key == "shape") {
        if (has_shape) return error("duplicate key 'shape'");
        if (auto e = tuple(h.shape); !e) return fail(e.error());
        has_shape = true;
      } else {
        return error("unexpected key '" + key + "'");
      }
      skip_spaces();
      if (eat(',')) continue;
      skip_spaces();
      if (!eat('}')) return error("expected ',' or '}'");
      break;
    }
    // Presence is tracked in flags because the values can't show it: `()` is a valid shape and
    // leaves the vector as empty as a missing key would.
    if (!has_descr) return error("missing key 'descr'");
    if (!has_order) return error("missing key 'fortran_order'");
    if (!has_shape) return error("missing key 'shape'");
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    if (pos_ != s_.size()) return error("unexpected text after the header dictionary");
    return h;
  }

 private:
  std::string message(std::string_view what) const {
    // The offset counts from the start of the dictionary text, not of the file; add 10 (version 1)
    // or 12 (versions 2 and 3) for the file position.
    return fmt::format("npy header: {} at offset {}", what, pos_);
  }
  Result<Header, std::string> error(std::string_view what) const { return fail(message(what)); }
  void skip_spaces() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_).starts_with(w)) {
      pos_ += w.size();
      return true;
    }
    return false;
  }
  // Accepts either quote character, closed by the same one. A false return may leave `pos_` past
  // the opening quote, so callers must give up rather than try another reading.
  bool quoted(std::string& out) {
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return false;
    const char q = s_[pos_++];
    const std::size_t end = s_.find(q, pos_);
    if (end == std::string_view::npos) return false;
    const std::string_view body = s_.substr(pos_, end - pos_);
    if (body.find('\\') != std::string_view::npos) return false;  // no escapes in our keys
    out.assign(body);
    pos_ = end + 1;
    return true;
  }
  // Appends the extents to `out`. `()` gives none, and `(3)` and `(3,)` both give one; an empty
  // slot such as `(3,,4)` fails because a digit must follow the comma.
  Result<void, std::string> tuple(std::vector<std::uint64_t>& out) {
    if (!eat('(')) return fail(message("shape must be a tuple"));
    while (true) {
      skip_spaces();
      if (eat(')')) return {};
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
        return fail(message("shape extents must be non-negative integers"));
      }
      std::uint64_t v = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(s_[pos_] - '0');
        // Tests before multiplying, so `v * 10 + digit` can't wrap. With v = 1844674407370955161,
        // digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the bound to
        // 1844674407370955160 and fails.
        if (v > (UINT64_MAX - digit) / 10) return fail(message("shape extent overflows"));
        v = v * 10 + digit;
        ++pos_;
      }
      out.push_back(v);
      skip_spaces();
      if (eat(',')) continue;
      skip_spaces();
      if (eat(')')) return {};
      return fail(message("expected ',' or ')' in shape"));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

template <class T>
Result<std::vector<T>, std::string> decode(const Array& a, std::string_view descr) {
  if (a.header.descr != descr) {
    return fail(fmt::format("array dtype '{}' is not '{}'", a.header.descr, descr));
  }
  const auto count = a.element_count();
  // The division comes first so that the product in the last test can't overflow. For 4-byte
  // elements and 10 data bytes, a count of 3 fails the division (3 > 2), and a count of 2 passes
  // it but fails the exact comparison (8 != 10).
  if (!count || *count > a.data.size() / sizeof(T) || *count * sizeof(T) != a.data.size()) {
    return fail(fmt::format("array holds {} data bytes, its shape needs {}", a.data.size(),
                            count ? fmt::format("{} elements of {} bytes", *count, sizeof(T))
                                  : std::string("more than can be counted")));
  }
  std::vector<T> out(static_cast<std::size_t>(*count));
  // The view may start at any address, so the bytes are copied rather than read through a `T*`.
  // The guard keeps a possibly null pointer of an empty array away from memcpy.
  if (!out.empty()) std::memcpy(out.data(), a.data.data(), a.data.size());
  if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
    static_assert(sizeof(T) == 0, "big-endian hosts are not supported");
  }
  return out;
}

// An empty shape yields 1, the single element of a scalar. The zero test protects the division; a
// zero extent turns the count into 0.
std::optional<std::uint64_t> product(std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  for (const std::uint64_t d : shape) {
    if (d != 0 && count > UINT64_MAX / d) return std::nullopt;
    count *= d;
  }
  return count;
}

// Copies the values as they lie in memory, which is little-endian on the hosts `decode` compiles
// for. `bytes` must match `shape` and the width in `descr`, or the result won't read back.
std::vector<std::uint8_t> write(std::string_view descr, const void* data, std::size_t bytes,
                                std::span<const std::uint64_t> shape) {
  std::string extents;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    extents += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  }
  // Python writes a one-element tuple as `(3,)`; without the comma it would be a plain number.
  if (shape.size() == 1) extents += ",";
  std::string dict =
      fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({})", descr, extents);
  dict += ", }";
  // Pad so that the data start on a 64-byte boundary; the header ends with a line feed.
  const std::size_t prefix = kMagic.size() + 2 + 2;
  // The 1 is for the line feed. For `<f4` and shape (3,) the dictionary has 57 characters: 10 + 57
  // + 1 = 68 rounds up to 128, so it is padded to 117 and the line feed makes 118.
  std::size_t total = prefix + dict.size() + 1;
  total = (total + 63) / 64 * 64;
  dict.resize(total - prefix - 1, ' ');
  dict += '\n';
  // Version 1.0 stores the length in two bytes, written below with the low byte first: 118 becomes
  // 0x76, 0x00.
  if (dict.size() > 0xFFFF) base::crash("npy: header too long for version 1.0");
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(1);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(dict.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(dict.size() >> 8));
  out.insert(out.end(), dict.begin(), dict.end());
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + bytes);
  return out;
}

}  // namespace

Result<Header, std::string> parse_header_dict(std::string_view text) {
  return DictParser(text).run();
}

std::optional<std::uint64_t> Array::element_count() const { return product(header.shape); }

Result<std::vector<float>, std::string> Array::as_f32() const {
  return decode<float>(*this, "<f4");
}
Result<std::vector<double>, std::string> Array::as_f64() const {
  return decode<double>(*this, "<f8");
}
Result<std::vector<std::uint8_t>, std::string> Array::as_u8() const {
  return decode<std::uint8_t>(*this, "|u1");
}

Result<std::uint64_t, std::string> data_offset(std::span<const std::uint8_t> bytes) {
  // The size test must come first: it covers both the comparison and the two version bytes read
  // after it.
  if (bytes.size() < kMagic.size() + 2 ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail(std::string("not an npy file (bad magic)"));
  }
  const std::uint8_t major = bytes[6];
  if (major < 1 || major > 3) {
    return fail(fmt::format("unsupported npy version {}.{}", major, bytes[7]));
  }
  const std::size_t len_width = major == 1 ? 2 : 4;
  const std::size_t prefix = 8 + len_width;
  if (bytes.size() < prefix) return fail(std::string("npy file ends inside its header length"));
  std::uint64_t header_len = 0;
  for (std::size_t i = 0; i < len_width; ++i) header_len |= std::uint64_t{bytes[8 + i]} << (8 * i);
  // Versions 2 and 3 have a four-byte length that could claim almost 4 GiB. The bound lets callers
  // size a buffer from the returned offset.
  if (header_len > kMaxHeaderBytes) {
    return fail(fmt::format("npy header of {} bytes exceeds the {}-byte limit", header_len,
                            kMaxHeaderBytes));
  }
  return prefix + header_len;
}

// `<f4` gives 4 and `<U3` gives 12. At least three characters are required, so the size has one
// digit or more.
std::optional<std::uint64_t> item_bytes(std::string_view descr) {
  if (descr.size() < 3 || std::string_view("<>|=").find(descr[0]) == std::string_view::npos) {
    return std::nullopt;
  }
  const char kind = descr[1];
  if (std::string_view("biufcSVU").find(kind) == std::string_view::npos) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : descr.substr(2)) {
    // Checked before each digit is added, so the size stays at or below 10,000,009 and neither
    // this loop nor the factor 4 can overflow.
    if (c < '0' || c > '9' || size > 1'000'000) return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return kind == 'U' ? size * 4 : size;  // 'U' counts UCS-4 characters
}

std::optional<std::uint64_t> data_bytes(const Header& header) {
  const auto item = item_bytes(header.descr);
  const auto count = product(header.shape);
  // An item size of 0, as in `<U0`, is valid and must skip the division.
  if (!item || !count || (*item != 0 && *count > UINT64_MAX / *item)) return std::nullopt;
  return *count * *item;
}

Result<Array, std::string> parse(std::span<const std::uint8_t> bytes) {
  auto offset = data_offset(bytes);
  if (!offset) return fail(std::move(offset.error()));
  // `data_offset` has already made sure that the bytes reach `prefix`, so the subtractions below
  // can't wrap.
  const std::size_t prefix = bytes[6] == 1 ? 10 : 12;
  const std::uint64_t header_len = *offset - prefix;
  if (header_len > bytes.size() - prefix)
    return fail(std::string("npy file ends inside its header"));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + prefix),
                              static_cast<std::size_t>(header_len));
  auto header = parse_header_dict(text);
  if (!header) return fail(header.error());
  if (header->fortran_order) {
    int wide = 0;
    // Element order depends on the layout only when two or more extents exceed 1: shape (1, 5)
    // reads the same either way, (2, 3) does not.
    for (const std::uint64_t d : header->shape) wide += d > 1;
    if (wide >= 2) return fail(std::string("Fortran-ordered arrays are not supported"));
  }
  return Array{std::move(*header), bytes.subspan(prefix + static_cast<std::size_t>(header_len))};
}

std::vector<std::uint8_t> write_f32(std::span<const float> values,
                                    std::span<const std::uint64_t> shape) {
  return write("<f4", values.data(), values.size_bytes(), shape);
}
std::vector<std::uint8_t> write_f64(std::span<const double> values,
                                    std::span<const std::uint64_t> shape) {
  return write("<f8", values.data(), values.size_bytes(), shape);
}
std::vector<std::uint8_t> write_u8(std::span<const std::uint8_t> values,
                                   std::span<const std::uint64_t> shape) {
  return write("|u1", values.data(), values.size_bytes(), shape);
}

}  // namespace ovix::tactile::npy
