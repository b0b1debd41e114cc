#pragma once

// Helpers of the calibrator's tests: the NumPy fixture folder, file helpers and a model
// directory made of our own writers.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tactile_calibrator/bag.hpp"
#include "tactile_calibrator/contact_info/artifact.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"
#include "tactile_calibrator/mlp_tensors.hpp"

namespace ovix::tactile::test {

/// The folder the NumPy fixture script fills: the CTest fixture tactile_numpy_fixtures writes
/// it when the system Python has NumPy, so a run outside ctest may find it empty or absent.
inline std::filesystem::path numpy_fixture_dir() {
  return std::filesystem::path(OVIX_TACTILE_FIXTURE_DIR);
}

/// Whether the run is under CI (`CI` set and not empty), where a test that cannot run fails
/// instead of skipping, as the web viewer's browser test does.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

/// Why a test that reads the fixture files `names` of `dir` cannot run: the first of them that
/// is not a regular file; nullopt when all are there.
inline std::optional<std::string> missing_numpy_fixture(const std::filesystem::path& dir,
                                                        std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) {
      return "NumPy fixture " + (dir / name).string() +
             " is absent: the ctest fixture tactile_numpy_fixtures writes it when the system "
             "python3 has numpy";
    }
  }
  return std::nullopt;
}

/// Skips the test when one of the fixture files `names` (a range of string views) is absent,
/// and fails it instead under CI.
#define OVIX_REQUIRE_NUMPY_FIXTURES(names)                                    \
  do {                                                                        \
    if (const auto missing = ::ovix::tactile::test::missing_numpy_fixture(    \
            ::ovix::tactile::test::numpy_fixture_dir(), names)) {             \
      if (::ovix::tactile::test::under_ci()) {                                \
        GTEST_FAIL() << *missing << "; under CI the NumPy fixtures must run"; \
      }                                                                       \
      GTEST_SKIP() << *missing;                                               \
    }                                                                         \
  } while (false)

/// Skips the test when the system python3 that CMake found has no NumPy, and fails it instead
/// under CI.
#define OVIX_REQUIRE_NUMPY_PYTHON()                                                        \
  do {                                                                                     \
    if (std::string_view(OVIX_TACTILE_PYTHON).empty()) {                                   \
      if (::ovix::tactile::test::under_ci()) {                                             \
        GTEST_FAIL() << "the system python3 has no numpy: under CI the NumPy checks must " \
                        "run";                                                             \
      }                                                                                    \
      GTEST_SKIP() << "the system python3 has no numpy: NumPy checks skipped";             \
    }                                                                                      \
  } while (false)

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

/// One member of a hand-built ZIP archive.
struct ZipMember {
  std::string name;
  Bytes bytes;
  bool deflate = false;
};

/// A hand-built ZIP archive and where its records start, for tests that corrupt them.
struct ZipArchive {
  Bytes bytes;
  std::vector<std::size_t> local;    ///< each member's local header
  std::vector<std::size_t> central;  ///< each member's central header
  std::size_t end = 0;               ///< the end record
};

/// Writes `v` little-endian over `width` bytes of `b` at `at`.
inline void put_le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

/// A ZIP archive of the members, each stored or deflated, without ZIP64 records.
inline ZipArchive zip_archive(const std::vector<ZipMember>& members) {
  ZipArchive z;
  Bytes central;
  const auto append = [](Bytes& out, std::uint64_t v, int width) {
    out.resize(out.size() + static_cast<std::size_t>(width));
    put_le(out, out.size() - static_cast<std::size_t>(width), v, width);
  };
  for (const ZipMember& m : members) {
    Bytes data = m.bytes;
    if (m.deflate) {
      z_stream s{};
      EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
      data.resize(deflateBound(&s, static_cast<uLong>(m.bytes.size())));
      s.next_in = const_cast<Bytef*>(m.bytes.data());
      s.avail_in = static_cast<uInt>(m.bytes.size());
      s.next_out = data.data();
      s.avail_out = static_cast<uInt>(data.size());
      EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
      data.resize(s.total_out);
      deflateEnd(&s);
    }
    const auto crc = crc32(0, m.bytes.data(), static_cast<uInt>(m.bytes.size()));
    const std::uint64_t method = m.deflate ? 8 : 0;
    z.local.push_back(z.bytes.size());
    z.central.push_back(central.size());  // made absolute below
    for (Bytes* out : {&z.bytes, &central}) {
      const bool is_central = out == &central;
      append(*out, is_central ? 0x02014b50 : 0x04034b50, 4);
      if (is_central) append(*out, 20, 2);  // made by
      append(*out, 20, 2);                  // needed
      append(*out, 0, 2);                   // flags
      append(*out, method, 2);
      append(*out, 0, 2);   // time
      append(*out, 33, 2);  // date: 1980-01-01
      append(*out, crc, 4);
      append(*out, data.size(), 4);
      append(*out, m.bytes.size(), 4);
      append(*out, m.name.size(), 2);
      append(*out, 0, 2);  // extra
      if (is_central) {
        append(*out, 0, 2);  // comment
        append(*out, 0, 2);  // disk
        append(*out, 0, 2);  // internal attributes
        append(*out, 0, 4);  // external attributes
        append(*out, z.local.back(), 4);
      }
      out->insert(out->end(), m.name.begin(), m.name.end());
    }
    z.bytes.insert(z.bytes.end(), data.begin(), data.end());
  }
  const std::size_t central_offset = z.bytes.size();
  for (std::size_t& c : z.central) c += central_offset;
  z.bytes.insert(z.bytes.end(), central.begin(), central.end());
  z.end = z.bytes.size();
  append(z.bytes, 0x06054b50, 4);
  append(z.bytes, 0, 2);
  append(z.bytes, 0, 2);
  append(z.bytes, members.size(), 2);
  append(z.bytes, members.size(), 2);
  append(z.bytes, central.size(), 4);
  append(z.bytes, central_offset, 4);
  append(z.bytes, 0, 2);
  return z;
}

/// The eight network tensors at their shapes for 40 inputs and 744 outputs (F32), element i
/// of parameter p set to value(p, i).
inline std::vector<safetensors::TensorData> network_tensors(
    const std::function<float(std::size_t, std::size_t)>& value) {
  std::vector<safetensors::TensorData> tensors;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    const ParamShape s = param_shape(p, kStateDim, kTactilePixels);
    safetensors::TensorData t{
        std::string(kParamNames[p]), safetensors::Dtype::F32,
        s.is_bias ? std::vector<std::uint64_t>{s.rows} : std::vector<std::uint64_t>{s.rows, s.cols},
        std::vector<std::uint8_t>(s.size() * 4)};
    for (std::size_t i = 0; i < s.size(); ++i) {
      const float v = value(p, i);
      std::memcpy(t.data.data() + 4 * i, &v, 4);
    }
    tensors.push_back(std::move(t));
  }
  return tensors;
}

/// A bag of `frames` empty frames (times, positions and pressures left to the caller) with the
/// schema and grid that validation accepts.
inline TrainingBag bag_header(std::uint32_t frames, std::string pose, std::string side) {
  TrainingBag bag;
  bag.schema = "ovixhand_nc";
  bag.pose_name = std::move(pose);
  bag.hand_side = std::move(side);
  bag.created_at = "2026-01-02T03:04:05Z";
  bag.frames = frames;
  bag.rows = 24;
  bag.cols = 31;
  return bag;
}

}  // namespace ovix::tactile::test
