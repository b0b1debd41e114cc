// Feeds a scripted device to the fingertip info reader: each answer is a finger and offset
// echo (1 + 2 bytes), an announced total (2 bytes) and a chunk (a length byte and the bytes).
// No crash, and the reader asks at most once more than the script answers (it never loops on
// a device that keeps sending, nor keeps more than 65535 bytes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/viz/tactile/fingertip_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::cli::viz;
  if (size < 1) return 0;
  const std::uint8_t finger = data[0] % 5;
  std::size_t at = 1;
  std::size_t asked = 0;
  std::size_t answers = 0;
  std::uint32_t last_offset = 0;
  // An answer that echoes the request exactly when the script's echo byte says so, so that
  // long transfers are reached.
  const InfoChunkExchange exchange =
      [&](std::uint8_t f,
          std::uint16_t offset) -> ovix::Result<ovix::core::FingertipInfoChunk, std::string> {
    ++asked;
    if (offset < last_offset) std::abort();  // offsets only grow
    last_offset = offset;
    if (at + 6 > size) return ovix::fail(std::string("no answer"));
    ++answers;
    ovix::core::FingertipInfoChunk c;
    const bool echo = (data[at] & 0x80) == 0;
    c.finger = echo ? f : data[at];
    c.offset = echo ? offset : static_cast<std::uint16_t>(data[at + 1] | (data[at + 2] << 8));
    c.total = static_cast<std::uint16_t>(data[at + 3] | (data[at + 4] << 8));
    const std::size_t n = std::min<std::size_t>(data[at + 5], size - at - 6);
    at += 6;
    // A zero-length byte with bytes left repeats a 200-byte chunk of them (a device that
    // keeps sending), so that the size limit is reached without a huge input.
    if (n == 0 && at < size && (data[at - 6] & 0x40) != 0) {
      c.chunk.assign(200, data[at]);
      return c;
    }
    c.chunk.assign(data + at, data + at + n);
    at += n;
    return c;
  };
  auto info = read_fingertip_info(exchange, finger);
  (void)info;
  if (asked > answers + 1) std::abort();
  if (last_offset > 65535) std::abort();
  return 0;
}
