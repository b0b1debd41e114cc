#pragma once

// A viewer of the live stream for the benches: reads one stream connection as soon as bytes
// come, takes the HTTP chunks apart, decodes each frame and notes when each value of one
// timeline first arrived in a row, on the steady and the system clock.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/viz/raw_client.hpp"
#include "support/viz/stream_client.hpp"

namespace ovix::bench {

struct RowArrival {
  std::chrono::steady_clock::time_point steady;
  std::int64_t system_us = 0;  ///< microseconds since 1970
};

class TimelineArrivals {
 public:
  TimelineArrivals(std::uint16_t port, std::string host, std::string token, std::string timeline)
      : timeline_(std::move(timeline)) {
    thread_ = std::thread(
        [this, port, host = std::move(host), token = std::move(token)] { run(port, host, token); });
  }
  ~TimelineArrivals() {
    run_ = false;
    thread_.join();
  }
  TimelineArrivals(const TimelineArrivals&) = delete;
  TimelineArrivals& operator=(const TimelineArrivals&) = delete;

  /// Timeline value -> its first arrival.
  std::map<std::int64_t, RowArrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  /// Rows decoded so far (all timelines, static rows included).
  std::uint64_t rows() const { return rows_; }
  /// Bytes of the stream's body received so far (the chunks' data).
  std::uint64_t bytes() const { return bytes_; }
  /// The first decoding or framing error, empty when none.
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run(std::uint16_t port, const std::string& host, const std::string& token) {
    test::viz::RawClient client("127.0.0.1", port);
    client.send(fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", token, host));
    std::string buffer;
    bool in_body = false;
    test::viz::FrameSplitter splitter;
    while (run_) {
      buffer += client.read_some(1, std::chrono::milliseconds(20));  // as soon as bytes come
      const auto now = std::chrono::steady_clock::now();
      const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      if (!in_body) {
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        buffer.erase(0, end + 4);
        in_body = true;
      }
      // Chunks: a size line in hexadecimal, the data, CRLF.
      for (;;) {
        const auto line_end = buffer.find("\r\n");
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(buffer.substr(0, line_end), nullptr, 16);
        if (buffer.size() < line_end + 2 + size + 2) break;
        splitter.feed(buffer.data() + line_end + 2, size);
        bytes_ += size;
        buffer.erase(0, line_end + 2 + size + 2);
      }
      for (;;) {
        auto frame = splitter.next();
        if (!frame || !*frame) {
          if (!frame) fail(frame.error());
          break;
        }
        auto decoded = test::viz::decode_frame(**frame);
        if (!decoded) {
          fail(decoded.error());
          break;
        }
        std::lock_guard lock(mutex_);
        for (const auto& row : decoded->rows) {
          ++rows_;
          for (const auto& t : row.times) {
            if (t.timeline == timeline_) arrivals_.try_emplace(t.value, RowArrival{now, now_us});
          }
        }
      }
    }
  }
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = why;
  }

  std::string timeline_;
  std::atomic<bool> run_{true};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> rows_{0};
  mutable std::mutex mutex_;
  std::map<std::int64_t, RowArrival> arrivals_;
  std::string error_;
  std::thread thread_;
};

/// The value at share `q` (0 to 1) of `values`, by the nearest rank; 0 when empty.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

}  // namespace ovix::bench
