// Feeds arbitrary bytes to the readers of a device's log frames: they may refuse them, but
// never crash or read past them, and what they accept keeps to the frame layouts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/text/utf8.hpp"
#include "sdk/device_log/device_log_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto entry = parse_log_frame_v1(bytes)) {
    const std::size_t length = bytes[9] | (std::size_t{bytes[10]} << 8);
    if (bytes[0] != 1 || length >= kLogFrameV1PayloadLimit || size != kLogFrameV1Header + length) {
      std::abort();
    }
    if (!log_level_name(0) || entry->message.size() < 3 || entry->message.front() != '[')
      std::abort();
    if (!ovix::base::is_valid_utf8(std::string_view(entry->message))) std::abort();
    bool known = false;
    for (std::uint64_t level = 0; level < 5; ++level)
      known = known || entry->level == *log_level_name(level);
    if (!known) std::abort();
    if (log_frame_v1_payload(bytes).size() != length) std::abort();
  }

  if (auto frame = parse_deferred_log_frame(bytes)) {
    if (frame->data.data() != data + kDeferredFrameHeader && !frame->data.empty()) std::abort();
    if (kDeferredFrameHeader + frame->data.size() > size) std::abort();
  }

  if (leading_bytes_text(bytes).size() > 2 + 32 * 5) std::abort();
  return 0;
}
