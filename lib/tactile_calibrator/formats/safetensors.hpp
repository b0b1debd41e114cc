#pragma once

// The safetensors file format: a little-endian u64 header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the tensors' bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::tactile::safetensors {

enum class Dtype : std::uint8_t {
  BOOL,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64
};

/// The dtype's name as the header spells it ("F32").
std::string_view to_string(Dtype dtype);
std::optional<Dtype> dtype_from_string(std::string_view name);
/// Bytes per element.
std::size_t dtype_width(Dtype dtype);

/// Largest accepted header.
inline constexpr std::uint64_t kMaxHeaderBytes = 1 << 20;

struct TensorView {
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;  ///< exactly shape product × dtype width bytes
};

/// A parsed file; views into the caller's bytes, which must outlive it.
class File {
 public:
  /// Parses and checks the whole layout: the header length is at most 1 MiB and at most the
  /// bytes after it (checked before anything is allocated); names are unique; dtypes known;
  /// shapes do not overflow; every tensor's byte length is its shape product × dtype width;
  /// the ranges lie inside the data buffer and cover it exactly, without overlaps or gaps.
  /// The error is a description of the first defect.
  static Result<File, std::string> parse(std::span<const std::uint8_t> bytes);

  /// The tensor `name`, or "tensor not found".
  Result<const TensorView*, std::string> tensor(std::string_view name) const;
  const std::map<std::string, TensorView, std::less<>>& tensors() const { return tensors_; }
  /// The `__metadata__` string map, when the header has one.
  const std::optional<std::map<std::string, std::string>>& metadata() const { return metadata_; }

 private:
  std::map<std::string, TensorView, std::less<>> tensors_;
  std::optional<std::map<std::string, std::string>> metadata_;
};

/// A tensor to write: row-major little-endian data of shape product × dtype width bytes.
struct TensorData {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> data;
};

/// A safetensors file of `tensors` in name order, header space-padded to a multiple of 8
/// bytes, no metadata. Names must be unique and each data length must match its shape
/// (a programming error otherwise).
std::vector<std::uint8_t> serialize(std::vector<TensorData> tensors);

/// The shape as "[744, 256]".
std::string shape_text(std::span<const std::uint64_t> shape);

}  // namespace ovix::tactile::safetensors
