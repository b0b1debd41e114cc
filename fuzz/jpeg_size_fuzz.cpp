// Feeds arbitrary bytes to the JPEG size scan and, cut into chunks, to the fingertip image
// reassembly: no crash, no read past the input, no image above the size bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sdk/device/hand2/fingertip_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)jpeg_size(bytes);

  // The first byte chooses the chunk length, the second whether sequence numbers skip.
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const bool skip = data[1] & 1;
  FingertipImageAssembler assembler;
  std::uint32_t seq = 0;
  for (std::size_t at = 2; at < size; at += chunk) {
    const auto piece = bytes.subspan(at, std::min(chunk, size - at));
    auto out = assembler.push(seq, piece);
    seq += skip && (at & 8) ? 2 : 1;
    if (out.image) {
      if (out.image->size() > kMaxFingertipImage || out.image->size() < 4) std::abort();
      (void)jpeg_size(*out.image);
    }
  }
  return 0;
}
