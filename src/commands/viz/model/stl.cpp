/*
 * Reads STL triangles from memory and reduces them to a bounding box. read_stl chooses the format
 * by file size: an exact match with the announced count means binary, and everything else goes to
 * the word-based ASCII reader. Both formats may yield NaN or infinite coordinates, which
 * stl_mesh_bounds then refuses.
 */
#include "commands/viz/model/stl.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ovix::cli::viz {
namespace {

// Builds the value from little-endian bytes by shifting, so neither host byte order nor alignment
// of `p` matters. Bytes 00 00 80 3F give 0x3F800000, which is 1.0.
float read_f32(const std::uint8_t* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) |
                       (static_cast<std::uint32_t>(p[3]) << 24);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Whitespace-separated words of an ASCII STL.
class Words {
 public:
  // Keeps only a view, so the text must outlive this object and the words it returns.
  explicit Words(std::string_view text) : text_(text) {}
  bool next(std::string_view& word) {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    // At the end of the text `word` keeps its previous value, so callers must test the result
    // first.
    if (pos_ >= text_.size()) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    word = text_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<float, std::string> number(Words& words) {
  std::string_view w;
  if (!words.next(w)) return fail(std::string("unexpected end of file in a vertex"));
  float value = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
  // The whole word has to be consumed: "1.5x" parses as 1.5 but stops at the x and is refused.
  if (ec != std::errc() || end != w.data() + w.size()) {
    // from_chars refuses "nan"/"inf" spellings in some forms; they are read as non-finite.
    if (w == "nan" || w == "NaN" || w == "-nan") return std::numeric_limits<float>::quiet_NaN();
    if (w == "inf" || w == "Inf") return std::numeric_limits<float>::infinity();
    if (w == "-inf" || w == "-Inf") return -std::numeric_limits<float>::infinity();
    // The cut to 32 characters keeps a long run of junk from filling the message.
    return fail(fmt::format("invalid number '{}'", w.substr(0, 32)));
  }
  return value;
}

Result<std::vector<StlTriangle>, std::string> read_ascii(std::string_view text) {
  Words words(text);
  std::string_view w;
  if (!words.next(w) || w != "solid")
    return fail(std::string("not an STL file (neither binary nor ASCII)"));
  std::vector<StlTriangle> out;
  // Reused for all facets without clearing; endfacet accepts only three vertices, so every
  // coordinate has been overwritten by then.
  StlTriangle t{};
  int vertex = 0;
  bool in_facet = false;
  while (words.next(w)) {
    if (w == "facet") {
      if (in_facet) return fail(std::string("facet inside a facet"));
      in_facet = true;
      vertex = 0;
    } else if (w == "vertex") {
      if (!in_facet) return fail(std::string("vertex outside a facet"));
      if (vertex >= 3) return fail(std::string("facet with more than 3 vertices"));
      for (int axis = 0; axis < 3; ++axis) {
        auto v = number(words);
        if (!v) return fail(std::move(v.error()));
        t[vertex][axis] = *v;
      }
      ++vertex;
    } else if (w == "endfacet") {
      if (!in_facet || vertex != 3) return fail(std::string("facet without 3 vertices"));
      out.push_back(t);
      in_facet = false;
    } else if (w == "endsolid") {
      if (in_facet) return fail(std::string("unterminated facet"));
      // Reading stops at the first endsolid, and whatever follows is ignored.
      return out;
    }
    // "normal", its numbers, "outer", "loop", "endloop" and the solid's name are skipped.
  }
  return fail(std::string("missing endsolid"));
}

}  // namespace

Result<std::vector<StlTriangle>, std::string> read_stl(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 84) {
    const std::uint64_t count = static_cast<std::uint64_t>(bytes[80]) |
                                (static_cast<std::uint64_t>(bytes[81]) << 8) |
                                (static_cast<std::uint64_t>(bytes[82]) << 16) |
                                (static_cast<std::uint64_t>(bytes[83]) << 24);
    // The 84 bytes are an 80-byte header and the count; each record takes 50. Two triangles need
    // 84 + 100 = 184 bytes. The 64-bit arithmetic cannot overflow for a 32-bit count. A header
    // that begins with "solid" is still read as binary when the size fits.
    if (84 + 50 * count == bytes.size()) {
      std::vector<StlTriangle> out;
      out.reserve(count);  // the file's size vouches for the count
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes.data() + 84 + 50 * i + 12;  // after the normal
        StlTriangle t{};
        for (int v = 0; v < 3; ++v) {
          // Nine floats fill 36 bytes after the 12-byte normal; the record's last two bytes are
          // not read.
          for (int axis = 0; axis < 3; ++axis) t[v][axis] = read_f32(p + 12 * v + 4 * axis);
        }
        out.push_back(t);
      }
      return out;
    }
  }
  // Empty input ends up here too and fails for want of the word "solid".
  return read_ascii(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<MeshBounds, std::string> stl_mesh_bounds(std::span<const std::uint8_t> bytes,
                                                std::string_view name) {
  auto triangles = read_stl(bytes);
  if (!triangles) return fail(fmt::format("invalid STL mesh {}: {}", name, triangles.error()));
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The inverted start makes the first vertex set both bounds.
  std::array<float, 3> lo{kInf, kInf, kInf};
  std::array<float, 3> hi{-kInf, -kInf, -kInf};
  for (const auto& t : *triangles) {
    for (const auto& v : t) {
      for (int axis = 0; axis < 3; ++axis) {
        // Checked before the comparisons below, where a NaN could drop out unnoticed.
        if (!std::isfinite(v[axis]))
          return fail(fmt::format("STL mesh {} contains non-finite vertices", name));
      }
    }
    for (const auto& v : t) {
      for (int axis = 0; axis < 3; ++axis) {
        lo[axis] = std::min(lo[axis], v[axis]);
        hi[axis] = std::max(hi[axis], v[axis]);
      }
    }
  }
  // Must precede the arithmetic, since untouched infinite bounds would give a NaN centre.
  if (triangles->empty()) return fail(fmt::format("STL mesh {} contains no triangles", name));
  MeshBounds b;
  for (int axis = 0; axis < 3; ++axis) {
    // Halving before adding avoids overflow with huge coordinates. Bounds of -1 and 3 give centre
    // 1 and half extent 2.
    b.centre[axis] = hi[axis] * 0.5f + lo[axis] * 0.5f;
    b.half_extent[axis] = hi[axis] * 0.5f - lo[axis] * 0.5f;
  }
  return b;
}

}  // namespace ovix::cli::viz
