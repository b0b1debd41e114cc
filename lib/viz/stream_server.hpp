#pragma once

// The live stream server: a sink that keeps the recording's history in a store and streams it
// to viewers over chunked HTTP ("GET /proxy?token=T"), on a thread of its own. A viewer gets
// hello, the static entries, the layout, the history, replay end, the program's newest word on
// its data streams, then every live batch and status (web/viewer/STREAM.md). Each flush is
// encoded once and shared by all viewers; a viewer's queue is bounded by the history budget (its
// oldest temporal batches are dropped and the count reported), and a viewer that reads nothing for
// the write time-out is closed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "viz/error.hpp"
#include "viz/http/listener.hpp"
#include "viz/sink.hpp"

namespace ovix::viz {

struct StreamServerOptions {
  std::uint64_t history_budget = 8 * 1024 * 1024;
  std::size_t max_viewers = 8;
  /// Connections not yet handed over to the stream (their request head still to come or being
  /// answered); one more gets 503.
  std::size_t max_pending_connections = 32;
  /// The token a viewer must send as "token=" in the query (compared in constant time).
  std::string token;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds heartbeat_interval{1'000};
};

class StreamServer final : public Sink {
 public:
  /// Serves on the adopted listener. Requests must carry the listener's socket address as
  /// Host; an Origin, when sent, must be "http://" + the listener's URL host + ":" + a port.
  static VizResult<std::shared_ptr<StreamServer>> start(http::Listener listener,
                                                        StreamServerOptions options);
  ~StreamServer() override;

  /// Closes every viewer and ends the thread. Called by the destructor too.
  void stop();

  /// "127.0.0.1:50123".
  std::string socket_address_text() const;

  void attach(const RecordingInfo& info) override;
  void write_batch(std::shared_ptr<const Batch> batch) override;
  void write_layout(std::vector<LayoutMessage> messages) override;
  /// Kept for viewers that join later (after their replay) and sent to every viewer now.
  void write_status(DataStatus status) override;
  bool flush(std::chrono::steady_clock::time_point deadline) override;

  struct Stats {
    std::size_t viewers = 0;
    std::uint64_t store_bytes = 0;
    std::uint64_t static_bytes = 0;
    std::size_t temporal_rows = 0;
    std::uint64_t store_rows_dropped = 0;
    std::uint64_t viewer_rows_dropped = 0;
    std::uint64_t batches = 0;
  };
  /// A consistent snapshot, taken on the server's thread.
  Stats stats() const;

  struct Impl;

 private:
  explicit StreamServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovix::viz
