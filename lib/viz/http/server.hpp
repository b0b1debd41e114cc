#pragma once

// A small HTTP/1.1 server on asio, for the viewer's two servers: request heads read within a
// deadline and a size limit, exact routes chosen by the handler, GET and HEAD only (any other
// method token gets 405), and a Host header that must name the server's own socket address
// (403 otherwise; against DNS rebinding). Non-HTTP bytes, oversized or slow heads close the
// connection. Keep-alive connections are served side by side on the server's one thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "viz/http/listener.hpp"
#include "viz/http/request.hpp"

namespace ovix::viz::http {

/// What the handler answers. A reply with `takeover` hands the connection over instead: the
/// callback gets the socket (with nothing written yet) and whether the request was HEAD.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;   ///< must outlive the response (constant assets)
  std::string owned_body;  ///< used when `body` is empty
  std::function<void(asio::ip::tcp::socket, bool head)> takeover;
};

struct ServerOptions {
  /// The Host header every request must carry: the listening socket's address text.
  std::string host_text;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  /// After `stop`, responses under way get this long before their connections are closed.
  std::chrono::milliseconds stop_grace{2'000};
  std::size_t max_head = 16 * 1024;
  /// Connections served at once (those handed over do not count); one more is answered 503
  /// and closed.
  std::size_t max_connections = 32;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Handler = std::function<Reply(const Request&)>;

  /// A server on `io` that accepts on the adopted `listener`.
  static std::shared_ptr<Server> create(asio::io_context& io, Listener listener,
                                        ServerOptions options, Handler handler);
  ~Server();

  /// Starts accepting. Call on the io_context's thread or before it runs.
  void start();
  /// Stops accepting, closes idle connections, lets responses under way finish (within the
  /// grace time). Call on the io_context's thread.
  void stop();

  struct Connection;

 private:
  Server(asio::io_context& io, asio::ip::tcp::acceptor acceptor, ServerOptions options,
         Handler handler);
  void accept();

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  ServerOptions options_;
  Handler handler_;
  bool stopping_ = false;
  std::set<std::shared_ptr<Connection>> connections_;
  friend struct Connection;
};

/// "OK", "Not Found", ...
std::string_view status_text(int status) noexcept;

/// Writes `data` fully to `socket` within `timeout`, calling `done(ok)` afterwards; a peer that
/// takes longer has its socket closed. `owner` owns the socket: the deadline's handler holds it,
/// so a deadline that fires as the write completes never touches a socket already freed.
void async_write_with_deadline(std::shared_ptr<void> owner, asio::ip::tcp::socket& socket,
                               std::vector<asio::const_buffer> data,
                               std::chrono::milliseconds timeout, std::function<void(bool)> done);

}  // namespace ovix::viz::http
