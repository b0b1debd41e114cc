#pragma once

// The start-up of a scene's viewer, in order: the visualization switch, the viewer IP, the
// proxy port (its listener held open), the proxy URL, the recording stream, the stream server
// on the reserved listener, the log-time timeline switched off, the scene's static content and
// layout (a callback), then the web viewer with the proxy URL and the token.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/viz/server/viewer_address.hpp"
#include "commands/viz/server/web_viewer_server.hpp"
#include "viz/recording_stream.hpp"
#include "viz/stream_server.hpp"

namespace ovix::cli::viz {

struct ViewerOptions {
  bool lan = false;
  std::optional<ViewerIp> bind;
  bool open_browser = true;
  std::uint64_t history_budget = 8 * 1024 * 1024;
  /// Application id and name of the recording; its id and start time are made here.
  std::string application_id = "ovix_viz";
  std::string recording_name;
  ovix::viz::BatchingOptions batching;
  RouteProbe probe = default_route_probe();
  WebViewerOptions web;
  /// Stream server limits and time-outs (the token is made here).
  ovix::viz::StreamServerOptions stream;
};

/// The running viewer: held for the run; released in reverse order.
struct Viewer {
  std::shared_ptr<ovix::viz::StreamServer> stream_server;
  std::unique_ptr<ovix::viz::RecordingStream> stream;
  std::unique_ptr<WebViewerServer> web;
  std::string url;
  /// True when the viewer listens on another than a loopback address (--lan or --bind).
  bool lan = false;
  ~Viewer();
};

/// `log_content` logs the scene's static content and sends its layout; its failure ends the
/// start-up (returned as it is).
VizResult<std::unique_ptr<Viewer>> start_viewer(
    const ViewerOptions& options,
    const std::function<VizResult<>(ovix::viz::RecordingStream&)>& log_content);

}  // namespace ovix::cli::viz
