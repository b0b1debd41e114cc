#pragma once

// Helpers of the calibrator's tests: the NumPy fixture folder, file helpers and a model
// directory made of our own writers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tactile_calibrator/contact_info/artifact.hpp"

namespace ovix::tactile::test {

/// The folder the NumPy fixture script fills; empty when the system Python lacks NumPy.
inline std::filesystem::path numpy_fixture_dir() {
  return std::string_view(OVIX_TACTILE_PYTHON).empty() ? std::filesystem::path{}
                                                      : std::filesystem::path(OVIX_TACTILE_FIXTURE_DIR);
}

#define OVIX_REQUIRE_NUMPY_FIXTURES()                                           \
  do {                                                                          \
    if (::ovix::tactile::test::numpy_fixture_dir().empty()) {                  \
      GTEST_SKIP() << "the system python3 has no numpy: NumPy fixtures skipped"; \
    }                                                                           \
  } while (false)

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace ovix::tactile::test
