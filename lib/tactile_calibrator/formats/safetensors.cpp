/*
 * Turns safetensors bytes into tensor views and tensors back into bytes, all in memory. Parsing
 * has two stages: the JSON header is first collected into entries just as it claims, then each
 * entry is checked against its own shape and the data buffer, and the sorted ranges against one
 * another. Views are built once every check has passed, so a failed parse hands out nothing.
 * Serializing assigns offsets while it writes the header, then appends the data in the same order.
 */
#include "tactile_calibrator/formats/safetensors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/crash.hpp"
#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "tactile_calibrator/formats/json_object.hpp"

namespace ovix::tactile::safetensors {
namespace {

namespace json = base::json;
using json::JsonResult;

// Indexed by the numeric value of `Dtype`, and `dtype_from_string` casts an index back to the
// enum. The order must therefore follow the enumerators exactly; a new dtype needs a row here and
// in `kWidths` at the same position.
constexpr std::array<std::string_view, 15> kNames = {"BOOL", "U8",  "I8",  "F8_E5M2", "F8_E4M3",
                                                     "I16",  "U16", "F16", "BF16",    "I32",
                                                     "U32",  "F32", "F64", "I64",     "U64"};
// Bytes per element in the order of `kNames`: F32 is index 11 in both tables and gives 4. No width
// may be 0, because `File::parse` divides by it.
constexpr std::array<std::size_t, 15> kWidths = {1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 8, 8, 8};

// What the header claims about one tensor, not yet checked against the data. `begin` and `end`
// form a half-open byte range counted from the end of the header, not from the start of the file.
struct Entry {
  std::string name;
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// An empty list is accepted here; as a shape it means a scalar. Any limit on the number of items
// is left to the caller.
JsonResult<std::vector<std::uint64_t>> read_u64_list(json::Reader& r) {
  if (r.peek() != '[') return fail(r.invalid_type("a list of integers"));
  if (auto e = r.enter(); !e) return fail(e.error());
  std::vector<std::uint64_t> out;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    auto v = r.read_unsigned(UINT64_MAX, "u64");
    if (!v) return fail(v.error());
    out.push_back(*v);
  }
  // Balances the `enter` above. The error returns skip this, since `File::parse` gives up on the
  // reader at the first failure.
  r.close_array();
  r.leave();
  return out;
}

// Keys may come in any order, so presence is tracked by flags and checked after the object ends.
// The F32 set at the start is a placeholder that cannot leave this function, because a missing
// `dtype` is an error.
JsonResult<Entry> read_entry(json::Reader& r, std::string name) {
  Entry e{std::move(name), Dtype::F32, {}, 0, 0};
  bool has_dtype = false, has_shape = false, has_offsets = false;
  auto ok =
      internal::read_object(r, "a tensor entry", [&](const std::string& key) -> JsonResult<void> {
        if (key == "dtype") {
          if (r.peek() != '"') return fail(r.invalid_type("a dtype name"));
          std::string s;
          if (auto x = r.read_string(s); !x) return x;
          const auto d = dtype_from_string(s);
          if (!d) return fail(r.error_here("unknown dtype " + json::quoted_for_error(s)));
          e.dtype = *d;
          has_dtype = true;
          return {};
        }
        if (key == "shape" || key == "data_offsets") {
          auto list = read_u64_list(r);
          if (!list) return fail(list.error());
          if (key == "shape") {
            e.shape = std::move(*list);
            has_shape = true;
          } else {
            // Must come before the indexing below, since `read_u64_list` accepts any length.
            if (list->size() != 2) return fail(r.error_here("data_offsets must hold two integers"));
            e.begin = (*list)[0];
            e.end = (*list)[1];
            has_offsets = true;
          }
          return {};
        }
        // Unknown keys are passed over, so extra fields in an entry do not fail the parse.
        return r.skip_value();
      });
  if (!ok) return fail(ok.error());
  if (!has_dtype) return fail(r.error_here("missing field `dtype`"));
  if (!has_shape) return fail(r.error_here("missing field `shape`"));
  if (!has_offsets) return fail(r.error_here("missing field `data_offsets`"));
  return e;
}

JsonResult<std::map<std::string, std::string>> read_metadata(json::Reader& r) {
  std::map<std::string, std::string> out;
  auto ok =
      internal::read_object(r, "a map of strings", [&](const std::string& key) -> JsonResult<void> {
        if (r.peek() != '"') return fail(r.invalid_type("a string"));
        std::string value;
        if (auto x = r.read_string(value); !x) return x;
        out.emplace(key, std::move(value));
        return {};
      });
  if (!ok) return fail(ok.error());
  return out;
}

// Goes from the highest byte down, so the result does not depend on the host's byte order: 10 01
// 00 00 00 00 00 00 (hex) gives 0x110 = 272. The caller must have checked that eight bytes are
// there.
std::uint64_t read_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string_view to_string(Dtype dtype) { return kNames[static_cast<std::size_t>(dtype)]; }

std::optional<Dtype> dtype_from_string(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Dtype>(i);
  }
  return std::nullopt;
}

std::size_t dtype_width(Dtype dtype) { return kWidths[static_cast<std::size_t>(dtype)]; }

std::string shape_text(std::span<const std::uint64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Result<File, std::string> File::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return fail(std::string("file shorter than its 8-byte header length"));
  const std::uint64_t n = read_le64(bytes.data());
  // Compares by subtraction because `8 + n` could wrap for a huge `n`. The size check above keeps
  // `size - 8` from going below zero.
  if (n > bytes.size() - 8) {
    return fail(fmt::format("header length {} exceeds the {} bytes after it", n, bytes.size() - 8));
  }
  if (n > kMaxHeaderBytes) {
    return fail(fmt::format("header length {} exceeds the {}-byte limit", n, kMaxHeaderBytes));
  }
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + 8),
                                static_cast<std::size_t>(n));
  const std::span<const std::uint8_t> buffer = bytes.subspan(8 + static_cast<std::size_t>(n));

  File file;
  std::vector<Entry> entries;
  json::Reader r(header);
  auto ok =
      internal::read_object(r, "a header object", [&](const std::string& key) -> JsonResult<void> {
        // Reserved key, so it is not read as a tensor. An empty map still sets `metadata_`, which
        // keeps "present but empty" apart from "absent".
        if (key == "__metadata__") {
          auto m = read_metadata(r);
          if (!m) return fail(m.error());
          file.metadata_ = std::move(*m);
          return {};
        }
        auto e = read_entry(r, key);
        if (!e) return fail(e.error());
        entries.push_back(std::move(*e));
        return {};
      });
  if (ok) ok = r.expect_end();
  if (!ok) return fail("invalid header: " + ok.error().text());

  // An empty shape leaves the count at 1, a scalar. Shape [744, 256] of F32 gives 190464 elements,
  // so its range must span 761856 bytes.
  for (const Entry& e : entries) {
    std::uint64_t count = 1;
    for (const std::uint64_t d : e.shape) {
      // Tests before multiplying, as a wrapped product could match a small byte range. The `d !=
      // 0` guard avoids dividing by zero; a zero dimension makes the count 0.
      if (d != 0 && count > UINT64_MAX / d)
        return fail(fmt::format("tensor {}: shape overflows", e.name));
      count *= d;
    }
    const std::uint64_t width = dtype_width(e.dtype);
    if (count > UINT64_MAX / width) return fail(fmt::format("tensor {}: shape overflows", e.name));
    // The reversed-range test keeps `end - begin` below from wrapping.
    if (e.end < e.begin || e.end > buffer.size()) {
      return fail(fmt::format("tensor {}: data offsets [{}, {}] outside the {}-byte buffer", e.name,
                              e.begin, e.end, buffer.size()));
    }
    if (e.end - e.begin != count * width) {
      return fail(fmt::format("tensor {}: {} data bytes for shape {} of {} ({} expected)", e.name,
                              e.end - e.begin, shape_text(e.shape), to_string(e.dtype),
                              count * width));
    }
  }
  // The ranges, in order, must tile the buffer exactly.
  std::vector<const Entry*> order;
  // Pointers into `entries`, which must not grow or be moved from while `order` is in use.
  for (const Entry& e : entries) order.push_back(&e);
  // The tie on `end` matters for empty tensors: [0, 0] must come before [0, 8], or the walk below
  // would report it as an overlap.
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  std::uint64_t expected = 0;
  for (const Entry* e : order) {
    // With ranges [0, 16] and [24, 32], `expected` is 16 at the second tensor and 24 is reported
    // as a gap; a begin of 8 would be an overlap.
    if (e->begin != expected) {
      return fail(fmt::format("tensor {}: data offsets [{}, {}] {} the previous tensor", e->name,
                              e->begin, e->end,
                              e->begin < expected ? "overlap" : "leave a gap after"));
    }
    expected = e->end;
  }
  // Catches bytes after the last tensor, and also a non-empty buffer when the header names no
  // tensors.
  if (expected != buffer.size()) {
    return fail(fmt::format("tensors cover {} of the {} data bytes", expected, buffer.size()));
  }
  // Names and shapes are moved out this late because the error messages above still need them.
  for (Entry& e : entries) {
    TensorView view{e.dtype, std::move(e.shape),
                    buffer.subspan(static_cast<std::size_t>(e.begin),
                                   static_cast<std::size_t>(e.end - e.begin))};
    file.tensors_.emplace(std::move(e.name), std::move(view));
  }
  return file;
}

// The pointer refers to this object's own map, so it must not be used after the `File` is gone.
Result<const TensorView*, std::string> File::tensor(std::string_view name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) return fail(std::string("tensor not found"));
  return &it->second;
}

// Sorts its own copy, which makes the output independent of the caller's order and puts equal
// names side by side for the duplicate check.
std::vector<std::uint8_t> serialize(std::vector<TensorData> tensors) {
  std::sort(tensors.begin(), tensors.end(),
            [](const TensorData& a, const TensorData& b) { return a.name < b.name; });
  std::string header;
  json::Writer w(header);
  w.begin_object();
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const TensorData& t = tensors[i];
    if (i > 0 && tensors[i - 1].name == t.name) base::crash("safetensors: duplicate tensor name");
    std::uint64_t count = 1;
    for (const std::uint64_t d : t.shape) count *= d;
    if (count * dtype_width(t.dtype) != t.data.size()) {
      base::crash("safetensors: tensor data does not match its shape");
    }
    w.key(t.name);
    w.begin_object();
    w.key("dtype");
    w.string(to_string(t.dtype));
    w.key("shape");
    w.begin_array();
    for (const std::uint64_t d : t.shape) w.integer(d);
    w.end_array();
    w.key("data_offsets");
    w.begin_array();
    w.integer(offset);
    w.integer(offset + t.data.size());
    w.end_array();
    w.end_object();
    offset += t.data.size();
  }
  w.end_object();
  // Rounds up to a multiple of 8: 61 becomes (68 / 8) * 8 = 64. The spaces are JSON whitespace and
  // count towards the header length, so the data start at a multiple of 8 in the file.
  header.resize((header.size() + 7) / 8 * 8, ' ');
  std::vector<std::uint8_t> out;
  out.reserve(8 + header.size() + offset);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  // Must follow the sorted order used for the header, as the offsets were summed in it.
  for (const TensorData& t : tensors) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

}  // namespace ovix::tactile::safetensors
