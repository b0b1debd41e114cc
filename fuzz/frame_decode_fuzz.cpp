// Frame decoder under arbitrary bytes: never reads past the input, and a frame it accepts
// encodes back to exactly the bytes it was decoded from; its in-place view agrees with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)ovix::core::Header::decode(in);
  auto frame = ovix::core::Frame::decode(in);
  // The in-place view accepts and refuses exactly what decode does, with the same payload.
  auto view = ovix::core::decode_frame_view(in);
  if (frame.has_value() != view.has_value()) std::abort();
  if (!frame) {
    if (view.error() != frame.error()) std::abort();
    return 0;
  }
  if (view->header != frame->header || view->payload.size() != frame->payload_size() ||
      std::memcmp(view->payload.data(), frame->payload().data(), view->payload.size()) != 0) {
    std::abort();
  }
  const std::size_t n = frame->payload_size() + ovix::core::kFrameOverhead;
  if (n > size || frame->payload_size() > ovix::core::kMaxPayload) std::abort();
  std::uint8_t out[ovix::core::kMaxFrameSize];
  auto written = frame->encode(out);
  if (!written || *written != n || std::memcmp(out, data, n) != 0) std::abort();
  return 0;
}
