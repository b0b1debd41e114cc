#pragma once

// The simulated device's own log: version-1 log frames, written byte by byte here so that the
// simulator checks the SDK's frame reader independently. Header-only: the SDK's tests build
// their frames with it too.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace ovix::sim {

/// A version-1 log frame: version 1, timestamp (8 bytes LE), payload length (2 bytes LE),
/// payload (the level as a varint, then two texts with their varint lengths).
inline std::vector<std::uint8_t> log_frame_v1(std::uint64_t timestamp, std::uint64_t level,
                                              std::string_view first, std::string_view second) {
  wire::Writer payload;
  payload.varint(level).text(first).text(second);
  wire::Writer frame;
  frame.u8(1).le64(timestamp).le16(static_cast<std::uint16_t>(payload.bytes().size()));
  frame.raw(payload.bytes());
  return frame.take();
}

/// One line of the simulated device's log.
struct SimLogLine {
  std::uint64_t level;  ///< 0 Trace .. 4 Error
  std::string module;
  std::string text;
};

/// Line `seq` of the log stream: a cycle of eight lines over the levels, the last one of
/// each cycle with a line break inside its text (a device may send one).
inline SimLogLine sim_log_line(std::uint32_t seq) {
  static constexpr std::string_view kModules[] = {"boot", "bus", "imu", "motor"};
  const std::uint32_t n = seq % 8;
  SimLogLine line;
  line.level = n % 5;
  line.module = std::string(kModules[n % 4]);
  line.text = n == 7 ? "status " + std::to_string(seq) + "\nall joints nominal"
                     : "status " + std::to_string(seq);
  return line;
}

/// Message `seq` of the "log" stream, stamped with the device's milliseconds.
inline std::vector<std::uint8_t> sim_log_frame(std::uint32_t seq, std::uint64_t timestamp_ms) {
  const SimLogLine line = sim_log_line(seq);
  return log_frame_v1(timestamp_ms, line.level, line.module, line.text);
}

}  // namespace ovix::sim
