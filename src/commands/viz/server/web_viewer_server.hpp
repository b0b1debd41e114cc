#pragma once

// The web viewer's HTTP server: the landing page and the embedded viewer files from memory, on
// one thread, "ovix_viz_web_viewer". Exact routes (no prefix matching, no decoding of escapes);
// GET and HEAD only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/viz/server/assets.hpp"
#include "commands/viz/server/viewer_address.hpp"

namespace ovix::cli::viz {

/// The header that carries a file's full length, also on HEAD.
inline constexpr const char* kFinalLengthHeader = "X-Ovix-Final-Length";

struct WebViewerOptions {
  /// Opens the URL in the user's browser; failures are ignored. Empty: `xdg-open` on a page of
  /// the run's own folder that leads to the URL (`open_in_browser`).
  std::function<void(const std::string& url)> open_url;
  /// The files served besides the landing page. Empty: the embedded ones.
  std::span<const ViewerAsset> assets;
  /// After release, a response under way gets this long to finish.
  std::chrono::milliseconds stop_grace{2'000};
};

class WebViewerServer {
 public:
  ~WebViewerServer();  ///< stops the server and waits for its thread
  const std::string& url() const { return url_; }
  /// "127.0.0.1:PORT".
  const std::string& socket_address_text() const { return address_; }

  struct Impl;
  explicit WebViewerServer(std::unique_ptr<Impl> impl, std::string url, std::string address);

 private:
  std::unique_ptr<Impl> impl_;
  std::string url_;
  std::string address_;
};

/// The name of the page `write_redirect_page` writes.
inline constexpr const char* kRedirectPageName = "viewer.html";

/// Writes `folder`/viewer.html, readable by its owner only (mode 0600, created exclusively,
/// never through a link): a page that sends the browser on to `url` at once. The URL carries
/// the viewer's token, so it is handed to the browser in a file instead of on a command line
/// that every local user can read. Returns the page's path or why it could not be written.
Result<std::filesystem::path, std::string> write_redirect_page(const std::filesystem::path& folder,
                                                               std::string_view url);

/// Starts `program` (looked up on PATH) with the one argument `page` (an argument vector, no
/// shell) and does not wait for it; failures are ignored.
void open_in_browser(const std::filesystem::path& page, const std::string& program = "xdg-open");

/// Binds to `ip` on a port of the system's choice, starts the thread, builds the viewer URL
/// (proxy URLs and the token as its query) and, when `open_browser`, opens it: without an
/// `open_url` of the options, through a redirect page in a folder of this run's own (mode
/// 0700, in the temporary folder), removed with the server.
VizResult<std::unique_ptr<WebViewerServer>> start_web_viewer_server(
    const ViewerIp& ip, const std::vector<std::string>& proxy_urls, const std::string& token,
    bool open_browser, WebViewerOptions options = {});

}  // namespace ovix::cli::viz
