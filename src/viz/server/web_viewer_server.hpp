#pragma once

// The web viewer's HTTP server: the landing page and the embedded viewer files from memory, on
// one thread, "ovix_viz_web_viewer". Exact routes (no prefix matching, no decoding of escapes);
// GET and HEAD only.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "viz/server/assets.hpp"
#include "viz/server/viewer_address.hpp"

namespace ovix::cli::viz {

/// The header that carries a file's full length, also on HEAD.
inline constexpr const char* kFinalLengthHeader = "X-Ovix-Final-Length";

struct WebViewerOptions {
  /// Opens the URL in the user's browser; failures are ignored. Empty: `xdg-open`.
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

/// Binds to `ip` on a port of the system's choice, starts the thread, builds the viewer URL
/// (proxy URLs and the token as its query) and, when `open_browser`, opens it.
VizResult<std::unique_ptr<WebViewerServer>> start_web_viewer_server(
    const ViewerIp& ip, const std::vector<std::string>& proxy_urls, const std::string& token,
    bool open_browser, WebViewerOptions options = {});

/// Starts `xdg-open url` (an argument vector, no shell) and does not wait for it.
void open_in_browser(const std::string& url);

}  // namespace ovix::cli::viz
