// The client's decoders of device bytes under arbitrary input: DISCOVER replies, the serial
// line's frame extraction and stream reassembly never read past their input, never hand out a
// frame that does not decode, and never deliver a message longer than its bound.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/discovery/discovery.hpp"
#include "client/message/fragment.hpp"
#include "client/transport/serial_frames.hpp"
#include "core/frame.hpp"

namespace {
using ovix::client::kFragmentDataSize;
using ovix::client::kMaxFragments;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  (void)ovix::client::parse_discover_reply(in);

  // The serial line: bytes arrive in pieces whose sizes the input's first byte chooses.
  ovix::client::SerialFrameExtractor serial({}, 4096);
  const std::size_t piece = size == 0 ? 1 : std::size_t{data[0]} + 1;
  for (std::size_t at = 0; at < size; at += piece) {
    (void)serial.append(in.subspan(at, std::min(piece, size - at)));
    while (auto frame = serial.next_frame()) check(ovix::core::Frame::decode(*frame).has_value());
    check(serial.size() <= 4096);
  }

  // Stream reassembly: the input cut into datagrams, each led by a two-byte length.
  ovix::client::Reassembler reassembler;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t len = std::size_t{data[at]} | (std::size_t{data[at + 1]} << 8);
    at += 2;
    const std::size_t n = std::min(len, size - at);
    if (auto message = reassembler.process_frame(in.subspan(at, n))) {
      check(message->data.size() <= kMaxFragments * kFragmentDataSize + ovix::core::kMaxPayload);
    }
    at += n;
  }
  return 0;
}
