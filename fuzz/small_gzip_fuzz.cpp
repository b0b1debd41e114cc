// Compresses arbitrary bytes (up to the small encoder's limit) with the telemetry queue's small
// level-1 encoder and with zlib itself at the same parameters: the two streams must be the same
// bytes. Inputs above the limit must be refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/telemetry/small_gzip.hpp"
#include "support/zlib_gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = ovix::sdk::gzip_level1_small(text);
  if (size > ovix::sdk::kSmallGzipLimit) {
    if (ours) std::abort();
    return 0;
  }
  if (!ours || *ours != ovix::test::zlib_gzip_level1(text)) std::abort();
  return 0;
}
