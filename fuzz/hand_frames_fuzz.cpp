// Feeds arbitrary bytes to the receive-direction decoders of the hand and glove links: none may
// crash, read out of bounds or keep more than one partial frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hand/device/glove.hpp"
#include "hand/device/glove_reader.hpp"
#include "hand/protocol/frame.hpp"
#include "hand/protocol/glove.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::hand;
  const std::span<const std::uint8_t> bytes(data, size);

  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (auto frame = decode_hand_frame(bytes.subspan(at))) {
      if (frame->size > bytes.size() - at || frame->body.size() + 8 != frame->size) std::abort();
    }
    if (auto reply = parse_glove_reply(bytes.subspan(at))) {
      if (reply->size > bytes.size() - at || reply->payload.size() + 11 != reply->size)
        std::abort();
    }
  }

  // The stream reader, fed in two uneven pieces.
  GloveShared shared;
  GloveReplyReader reader;
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  reader.feed(bytes.first(split), shared);
  reader.feed(bytes.subspan(split), shared);
  if (reader.buffered() > kMaxGlovePayload + kGloveFrameOverhead) std::abort();
  return 0;
}
