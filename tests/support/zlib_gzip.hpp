#pragma once

// zlib's own gzip stream at the parameters the telemetry queue files are made with (level 1,
// 15 window bits, memory level 8, the default strategy): the reference a test or fuzz target
// compares with. Without a test framework (fuzz targets use it too): a zlib that cannot make
// the stream ends the program.

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace ovix::test {

inline std::string zlib_gzip_level1(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace ovix::test
