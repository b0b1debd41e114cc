/*
 * Brings up the stream server, the recording stream and the web viewer as one unit. The address is
 * chosen and the proxy port reserved before any server starts, and both servers receive the same
 * token. Once the Viewer object exists, a failed step returns early and its destructor takes down
 * whatever was already running.
 */
#include "commands/viz/server/start_viewer.hpp"

#include "base/uuid.hpp"

namespace ovix::cli::viz {

Viewer::~Viewer() {
  // The stream goes before the server it was constructed with. The server is stopped explicitly
  // because its pointer is shared, so dropping this reference need not end it. After a failed
  // start-up some of these pointers are still null.
  web.reset();
  stream.reset();
  if (stream_server) stream_server->stop();
}

VizResult<std::unique_ptr<Viewer>> start_viewer(
    const ViewerOptions& options,
    const std::function<VizResult<>(ovix::viz::RecordingStream&)>& log_content) {
  if (auto on = check_visualization_switch(); !on) return fail(on.error());
  auto ip = choose_viewer_ip(options.lan, options.bind, options.probe);
  if (!ip) return fail(ip.error());
  auto listener = reserve_proxy_port(*ip);
  if (!listener) return fail(listener.error());
  // The port is read now because the listener is moved into the stream server below.
  const std::string proxy = proxy_url(*ip, listener->port());

  auto viewer = std::make_unique<Viewer>();
  viewer->lan = !is_loopback(*ip);
  ovix::viz::StreamServerOptions stream_options = options.stream;
  // The budget and token replace whatever options.stream carried for them.
  stream_options.history_budget = options.history_budget;
  stream_options.token = random_token();
  auto server = ovix::viz::StreamServer::start(std::move(*listener), stream_options);
  if (!server) {
    return fail(
        VizError{"failed to start the live visualization stream: " + server.error().message});
  }
  viewer->stream_server = *server;

  ovix::viz::RecordingInfo info;
  info.application_id = options.application_id;
  info.recording_id = base::uuid_hyphenated(base::random_uuid_v4());
  info.name = options.recording_name;
  info.start_time_ns = ovix::viz::wall_clock_ns();
  viewer->stream = std::make_unique<ovix::viz::RecordingStream>(std::move(info), options.batching,
                                                                viewer->stream_server);
  viewer->stream->disable_log_time();

  // An empty callback is allowed and leaves the scene without static content.
  if (log_content) {
    if (auto r = log_content(*viewer->stream); !r) return fail(r.error());
  }

  auto web = start_web_viewer_server(*ip, {proxy}, stream_options.token, options.open_browser,
                                     options.web);
  if (!web)
    return fail(VizError{"failed to start the visualization web viewer: " + web.error().message});
  viewer->web = std::move(*web);
  viewer->url = viewer->web->url();
  return viewer;
}

}  // namespace ovix::cli::viz
