// Frame decoder under arbitrary bytes: never reads past the input, and a frame it accepts
// encodes back to exactly the bytes it was decoded from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)ovix::core::Header::decode(in);
  auto frame = ovix::core::Frame::decode(in);
  if (!frame) return 0;
  const std::size_t n = frame->payload_size() + ovix::core::kFrameOverhead;
  if (n > size || frame->payload_size() > ovix::core::kMaxPayload) std::abort();
  std::uint8_t out[ovix::core::kMaxFrameSize];
  auto written = frame->encode(out);
  if (!written || *written != n || std::memcmp(out, data, n) != 0) std::abort();
  return 0;
}
