/*
 * Serves the landing page and the viewer files over HTTP from a table of exact paths. Starting
 * binds a port, fills the table, starts the server and then runs its io_context on one thread. The
 * table does not change after that, so requests read it without a lock. Destroying the
 * WebViewerServer stops the server and joins the thread.
 */
#include "viz/server/web_viewer_server.hpp"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/post.hpp>

#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/thread_name.hpp"
#include "viz/http/server.hpp"
#include "viz/server/landing_page.hpp"

extern char** environ;

namespace ovix::cli::viz {

namespace http = ovix::viz::http;

struct WebViewerServer::Impl {
  // Declared first and so destroyed last, after the server that was created on it.
  asio::io_context io;
  std::shared_ptr<http::Server> server;
  std::thread thread;
  // The keys are views, so the route text of the assets must stay alive as long as the server.
  std::map<std::string_view, ViewerAsset> routes;

  http::Reply handle(const http::Request& request) {
    http::Reply reply;
    auto it = routes.find(request.path());
    if (it == routes.end()) {
      reply.status = 404;
      return reply;
    }
    const ViewerAsset& a = it->second;
    reply.body = std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
    reply.headers = {{"Content-Type", std::string(a.content_type)},
                     {kFinalLengthHeader, std::to_string(a.bytes.size())},
                     {"X-Content-Type-Options", "nosniff"}};
    return reply;
  }
};

WebViewerServer::WebViewerServer(std::unique_ptr<Impl> impl, std::string url, std::string address)
    : impl_(std::move(impl)), url_(std::move(url)), address_(std::move(address)) {}

WebViewerServer::~WebViewerServer() {
  if (!impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  // Posted so that stop() runs on the thread that runs `io`, not on the caller's. `impl` stays
  // valid until join() returns.
  asio::post(impl->io, [impl] { impl->server->stop(); });
  impl_->thread.join();
}

void open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // Waits for the child so that it does not stay behind as a zombie, on a detached thread so that
  // the caller is not held up.
  std::thread([pid] {
    base::name_this_thread("viewer-reaper");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

VizResult<std::unique_ptr<WebViewerServer>> start_web_viewer_server(
    const ViewerIp& ip, const std::vector<std::string>& proxy_urls, const std::string& token,
    bool open_browser, WebViewerOptions options) {
  if (is_unspecified(ip)) {
    return fail(VizError{"web viewer host must be a concrete IP address, not " + ip.text});
  }
  auto listener = http::Listener::bind(ip.text, 0);
  if (!listener) return fail(VizError{"failed to bind the Web Viewer server: " + listener.error().message});
  // The port was asked for as 0, so the real one is known only from the listener, which is moved
  // away further down.
  const std::string address = listener->socket_address_text();

  auto impl = std::make_unique<WebViewerServer::Impl>();
  const std::string_view page = landing_page();
  const ViewerAsset landing{"/", "text/html; charset=utf-8",
                            {reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
  // emplace keeps the first entry for a key, so an asset with the route "/" or "/index.html" does
  // not replace the landing page.
  impl->routes.emplace("/", landing);
  impl->routes.emplace("/index.html", landing);
  for (const auto& a : options.assets.empty() ? embedded_viewer_assets() : options.assets) {
    impl->routes.emplace(a.route, a);
  }
  http::ServerOptions http_options;
  http_options.host_text = address;
  http_options.stop_grace = options.stop_grace;
  // Stays valid when `impl` is moved into the result, because the move hands over the pointer and
  // leaves the object in place.
  auto* raw = impl.get();
  impl->server = http::Server::create(impl->io, std::move(*listener), http_options,
                                      [raw](const http::Request& r) { return raw->handle(r); });
  impl->server->start();
  try {
    impl->thread = std::thread([raw] {
      base::name_this_thread("ovix_viz_web_viewer");
      raw->io.run();
    });
  } catch (const std::system_error&) {
    return fail(VizError{"failed to start the Web Viewer server thread"});
  }
  std::string url = viewer_url(address, proxy_urls, token);
  if (open_browser) {
    if (options.open_url) {
      options.open_url(url);
    } else {
      open_in_browser(url);
    }
  }
  return std::make_unique<WebViewerServer>(std::move(impl), std::move(url), address);
}

}  // namespace ovix::cli::viz
