/*
 * Serves the landing page and a table of in-memory files over HTTP from a background thread, and
 * can send the user's browser to the viewer. start_web_viewer_server binds first so that the real
 * port is known, fills the routes, starts the server and then runs its io_context on the thread.
 * The viewer URL is built from the bound address and reaches the browser through a callback or a
 * redirect page. The returned object owns all of this; its destructor removes the page's folder,
 * posts the stop to the thread and joins it.
 */
#include "commands/viz/server/web_viewer_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "base/thread_name.hpp"
#include "commands/viz/server/landing_page.hpp"
#include "platform/temp_entry.hpp"
#include "viz/http/server.hpp"

extern char** environ;

namespace ovix::cli::viz {

namespace http = ovix::viz::http;

namespace fs = std::filesystem;

namespace {
// `text` as an HTML attribute value between double quotes.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each input character is replaced once, so the & of an escape is not escaped again: a&"b
    // becomes a&amp;&quot;b. A raw double quote would end the attribute early.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}
}  // namespace

struct WebViewerServer::Impl {
  // Declared before the server and so destroyed after it, since the server was created on this
  // context.
  asio::io_context io;
  /// The run's own folder of the redirect page; removed with the server.
  fs::path page_folder;
  std::shared_ptr<http::Server> server;
  std::thread thread;
  // The keys are views, so the route texts must outlive the map. It is filled before the thread
  // starts and only read afterwards, which is why it needs no lock.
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
  if (!impl_->page_folder.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing a
    // filesystem_error, which must not leave a destructor.
    fs::remove_all(impl_->page_folder, ec);
  }
  if (!impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  // The stop is posted so that it runs on the thread that runs io, not alongside the handlers
  // there. Impl stays alive meanwhile, because impl_ is destroyed only after this body and its
  // join.
  asio::post(impl->io, [impl] { impl->server->stop(); });
  impl_->thread.join();
}

Result<fs::path, std::string> write_redirect_page(const fs::path& folder, std::string_view url) {
  const fs::path page = folder / kRedirectPageName;
  const std::string target = html_attribute(url);
  const std::string text = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>Ovix Visualization</title>\n"
      "</head><body><p><a href=\"{0}\">Open the Ovix viewer</a></p></body></html>\n",
      target);
  // O_EXCL makes a second call for the same folder fail and leaves the first page as it was.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", page.string(), std::strerror(errno)));
  std::string_view rest = text;
  // A write may take only part of the text or be interrupted by a signal, so the loop goes on with
  // what is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved first, because close and unlink may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(page.c_str());
      return fail(fmt::format("cannot write {}: {}", page.string(), why));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can still report a failed write, so the page counts as written only after this
  // succeeds.
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(page.c_str());
    return fail(fmt::format("cannot write {}: {}", page.string(), why));
  }
  return page;
}

void open_in_browser(const fs::path& page, const std::string& program) {
  // The argument vector needs writable char pointers, hence the local copies.
  std::string name = program;
  std::string argument = page.string();
  std::vector<char*> argv{name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // Waiting for the child keeps it from staying behind as a zombie, and a detached thread spares
  // the caller that wait. It captures only the pid, so it does not depend on this frame.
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
  if (!listener)
    return fail(VizError{"failed to bind the Web Viewer server: " + listener.error().message});
  // Read before the listener is moved into the server.
  const std::string address = listener->socket_address_text();

  auto impl = std::make_unique<WebViewerServer::Impl>();
  const std::string_view page = landing_page();
  const ViewerAsset landing{"/",
                            "text/html; charset=utf-8",
                            {reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
  // emplace keeps the first entry for a key, so an asset with the route "/" or "/index.html"
  // cannot replace the landing page.
  impl->routes.emplace("/", landing);
  impl->routes.emplace("/index.html", landing);
  for (const auto& a : options.assets.empty() ? embedded_viewer_assets() : options.assets) {
    impl->routes.emplace(a.route, a);
  }
  http::ServerOptions http_options;
  http_options.host_text = address;
  http_options.stop_grace = options.stop_grace;
  // Moving the unique_ptr later does not move the Impl, so this pointer stays valid for the
  // handler and the thread.
  auto* raw = impl.get();
  impl->server = http::Server::create(impl->io, std::move(*listener), http_options,
                                      [raw](const http::Request& r) { return raw->handle(r); });
  // Started before the thread, because io_context::run returns at once when it has no work.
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
      // No browser opened is no failure: the URL is printed for the user either way.
      auto folder = platform::create_temp_dir(platform::temp_folder(), "ovix-viz-");
      if (folder) {
        // Stored before the page is written, so the folder is removed with the server even if the
        // writing fails.
        impl->page_folder = *folder;
        if (auto page = write_redirect_page(*folder, url)) open_in_browser(*page);
      }
    }
  }
  return std::make_unique<WebViewerServer>(std::move(impl), std::move(url), address);
}

}  // namespace ovix::cli::viz
