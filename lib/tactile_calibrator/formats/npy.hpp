#pragma once

// NumPy .npy arrays: reading versions 1 to 3 of little-endian f4, f8 and u1 arrays, and
// writing version 1.0.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::tactile::npy {

/// Largest accepted header dictionary.
inline constexpr std::size_t kMaxHeaderBytes = 65'536;

struct Header {
  std::string descr;  ///< as written ("<f4"); checked when the data are read
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;  ///< empty for a 0-dimensional scalar
};

/// Parses the header dictionary text: exactly the keys 'descr' (a string), 'fortran_order'
/// (True or False) and 'shape' (a tuple of non-negative integers), each once, in any order,
/// with an optional trailing comma, then only spaces and a final line feed.
Result<Header, std::string> parse_header_dict(std::string_view text);

/// An array whose header is parsed; the data are a view into the caller's bytes.
struct Array {
  Header header;
  std::span<const std::uint8_t> data;

  /// The product of the shape, or nullopt on overflow.
  std::optional<std::uint64_t> element_count() const;
  /// The data as that type: the descr must be exactly "<f4", "<f8" or "|u1" and the data
  /// exactly count × width bytes; otherwise the error describes why.
  Result<std::vector<float>, std::string> as_f32() const;
  Result<std::vector<double>, std::string> as_f64() const;
  Result<std::vector<std::uint8_t>, std::string> as_u8() const;
};

/// Where the data of an .npy file begin, from its first bytes alone (10 for version 1, 12 for
/// versions 2 and 3): the magic, the version (1 to 3) and a header length of at most 64 KiB.
/// The header itself need not be among the bytes given.
Result<std::uint64_t, std::string> data_offset(std::span<const std::uint8_t> prefix);

/// The bytes one element of `descr` takes, for the descriptors of the form byte order, kind and
/// size ("<f4", "|u1", ">i8", "<U3"); nullopt for any other.
std::optional<std::uint64_t> item_bytes(std::string_view descr);

/// The data bytes a header's shape and descr need; nullopt when `item_bytes` has no answer or
/// the product overflows.
std::optional<std::uint64_t> data_bytes(const Header& header);

/// Parses the magic, version (1 to 3), header length (at most 64 KiB and inside the bytes)
/// and header dictionary. A Fortran-ordered array with two or more extents above 1 is refused
/// (its elements would be read transposed).
Result<Array, std::string> parse(std::span<const std::uint8_t> bytes);

/// A version 1.0 file of little-endian values of the given shape (empty shape: a scalar).
std::vector<std::uint8_t> write_f32(std::span<const float> values,
                                    std::span<const std::uint64_t> shape);
std::vector<std::uint8_t> write_f64(std::span<const double> values,
                                    std::span<const std::uint64_t> shape);
std::vector<std::uint8_t> write_u8(std::span<const std::uint8_t> values,
                                   std::span<const std::uint64_t> shape);

}  // namespace ovix::tactile::npy
