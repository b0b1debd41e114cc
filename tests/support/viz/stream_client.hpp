#pragma once

// A C++ client of the live stream (web/viewer/STREAM.md) for tests and benches: splits the
// byte stream into frames, decodes each with explicit bounds, and dumps decoded frames as
// canonical text (the node client on the page's decoder writes the same text).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "viz/row.hpp"
#include "viz/wire.hpp"

namespace ovix::test::viz {

using ovix::viz::LayoutMessage;
using ovix::viz::RecordingInfo;
using ovix::viz::Row;
using ovix::viz::wire::FrameKind;

struct DecodedFrame {
  std::uint8_t kind = 0;  ///< FrameKind, or an unknown code (then nothing else is set)
  std::uint32_t version = 0;
  RecordingInfo hello;
  std::vector<Row> rows;
  std::vector<LayoutMessage> layout;
  std::uint64_t count = 0;  ///< replay end: rows replayed; dropped: rows dropped
  ovix::viz::DataStatus status;
};

/// Decodes one whole frame (length field included).
Result<DecodedFrame, std::string> decode_frame(std::span<const std::uint8_t> frame);

/// Splits a byte stream into frames.
class FrameSplitter {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  void feed(const char* data, std::size_t n);
  /// The next whole frame, when one is buffered; an error for a length that cannot be right.
  Result<std::optional<std::vector<std::uint8_t>>, std::string> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

/// Canonical text of a frame, one JSON object (floats as their bit patterns in hexadecimal).
std::string dump_frame(const DecodedFrame& frame);

}  // namespace ovix::test::viz
