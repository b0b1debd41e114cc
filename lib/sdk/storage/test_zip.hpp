#pragma once

// Test support: ZIP archives written byte by byte, so tests can build the archives a careful
// writer never makes (names that climb out, links, sizes that lie, broken deflate data) and
// entries compressed with zstd.

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovix::sdk::testing {

struct ZipEntry {
  enum class Method : std::uint16_t { Store = 0, Deflate = 8, Zstd = 93 };
  std::string name;
  std::string data;
  Method method = Method::Deflate;
  /// Unix mode in the external attributes (for example 0120777 for a link); none when absent.
  std::optional<std::uint32_t> unix_mode;
  /// The uncompressed size the headers announce, when it should differ from the data's.
  std::optional<std::uint32_t> announced_size;
  /// Replaces the compressed bytes (for broken streams).
  std::optional<std::string> raw_compressed;
  /// The CRC-32 the headers announce, when it is not that of `data` (with `raw_compressed`).
  std::optional<std::uint32_t> crc;
};

namespace internal {

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace internal

/// The bytes of a ZIP archive holding `entries` in order (no data descriptors, no ZIP64).
inline std::string build_zip(const std::vector<ZipEntry>& entries) {
  using internal::put16;
  using internal::put32;
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    std::string compressed;
    if (e.raw_compressed) {
      compressed = *e.raw_compressed;
    } else if (e.method == ZipEntry::Method::Deflate) {
      compressed = internal::deflate_raw(e.data);
    } else if (e.method == ZipEntry::Method::Zstd) {
      compressed = internal::zstd(e.data);
    } else {
      compressed = e.data;
    }
    const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.announced_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto method = static_cast<std::uint16_t>(e.method);
    const std::uint16_t version = e.method == ZipEntry::Method::Zstd ? 63 : 20;

    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, 0x0800);  // UTF-8 names
    put16(out, method);
    put16(out, 0);       // time 00:00:00
    put16(out, 0x0021);  // date 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(compressed.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += compressed;

    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? (3u << 8) | version : version);  // made by: Unix when a mode
    put16(central, version);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x0021);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(compressed.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace ovix::sdk::testing
