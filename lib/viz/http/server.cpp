/*
 * Accepts connections and runs each one through a loop of asynchronous steps: read a head under a
 * deadline, check it, ask the handler for a reply, write it under a second deadline, then read the
 * next head or close. The server's set holds each connection it serves, and the connection holds
 * the server in turn; closing or handing over the socket takes it out of the set and so breaks
 * that cycle. Pending reads and writes hold the connection too, so it outlives its own removal
 * until their handlers have run. There are no locks: everything relies on running on the
 * io_context's one thread.
 */
#include "viz/http/server.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/text/ascii.hpp"

namespace ovix::viz::http {

using asio::ip::tcp;

std::string_view status_text(int status) noexcept {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    // Still goes into the status line, so a handler that answers 500 sends "HTTP/1.1 500 Unknown".
    default:
      return "Unknown";
  }
}

// The write and the timer race. If the write ends first, it cancels the timer; if the timer fires
// first, it closes the socket, which ends the write with an error and so reaches done(false). The
// buffers only point at their bytes, so the caller must keep those alive until done runs.
void async_write_with_deadline(std::shared_ptr<void> owner, tcp::socket& socket,
                               std::vector<asio::const_buffer> data,
                               std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor());
  timer->expires_after(timeout);
  timer->async_wait([owner = std::move(owner), &socket](const asio::error_code& ec) {
    if (!ec) {
      asio::error_code ignored;
      socket.close(ignored);  // a peer that reads nothing for this long is dropped
    }
  });
  // The write's handler holds the timer, because destroying a timer cancels its wait and the
  // deadline would be lost.
  asio::async_write(socket, data,
                    [timer, done = std::move(done)](const asio::error_code& ec, std::size_t) {
                      timer->cancel();
                      done(!ec);
                    });
}

struct Server::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<Server> s, tcp::socket sock)
      : server(std::move(s)), socket(std::move(sock)), timer(socket.get_executor()) {}

  std::shared_ptr<Server> server;
  tcp::socket socket;
  asio::steady_timer timer;
  std::string buffer;
  std::array<char, 4096> chunk{};
  bool busy = false;
  bool closed = false;
  std::string head_out;
  Reply reply;

  void close() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Last, because the set may hold the only lasting reference to this connection; no member may
    // be used after it.
    server->connections_.erase(shared_from_this());
  }

  // Starts the wait for one request, the first or a later one on a kept connection. The deadline
  // is set once here and not renewed by parse_or_read, so a peer that sends a byte now and then
  // gains no time, and an idle kept connection is closed by it as well.
  void read_head() {
    timer.expires_after(server->options_.header_timeout);
    // A weak reference, so that a waiting deadline does not keep the connection alive. Cancelling
    // or resetting the timer ends the wait with an error, which is ignored.
    timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
    parse_or_read();
  }

  // Parses before it reads, because the buffer may already hold the next request, sent along with
  // the previous one. Each read adds at most 4096 bytes and the whole buffer is parsed again from
  // its start.
  void parse_or_read() {
    if (!buffer.empty()) {
      auto parsed = parse_request_head(buffer, server->options_.max_head);
      if (parsed.status == ParseStatus::Complete) {
        buffer.erase(0, parsed.head_size);
        timer.cancel();
        respond(parsed.request);
        return;
      }
      if (parsed.status != ParseStatus::Incomplete) {
        close();
        return;
      }
    }
    socket.async_read_some(asio::buffer(chunk),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             if (self->closed) return;
                             if (ec) {
                               self->close();
                               return;
                             }
                             self->buffer.append(self->chunk.data(), n);
                             self->parse_or_read();
                           });
  }

  void respond(const Request& request) {
    const bool head = request.method == "HEAD";
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 does not; a single Connection header
    // can turn either round. HTTP/1.0 with "keep-alive" is kept, for example, while a repeated
    // header yields no value and leaves the default.
    bool keep = request.minor_version == 1;
    if (auto c = request.header("Connection")) {
      if (base::equals_ignore_ascii_case(*c, "close")) keep = false;
      if (base::equals_ignore_ascii_case(*c, "keep-alive")) keep = true;
    }
    std::size_t te = 0;
    // The count is tested rather than the value, so a repeated header is noticed too.
    request.header("Transfer-Encoding", &te);
    auto length = request.header("Content-Length");
    // A request body is never read: a connection that sent one is not reused.
    if (te != 0 || (length && *length != "0")) keep = false;
    if (server->stopping_) keep = false;

    reply = Reply{};
    auto host = request.header("Host");
    // The Host check comes first: a POST with a foreign, missing or repeated Host gets 403, not
    // 405, and the handler sees only GET and HEAD requests that passed it.
    if (!host || !base::equals_ignore_ascii_case(*host, server->options_.host_text)) {
      reply.status = 403;
    } else if (request.method != "GET" && request.method != "HEAD") {
      reply.status = 405;
    } else {
      reply = server->handler_(request);
    }
    if (reply.takeover) {
      auto takeover = std::move(reply.takeover);
      // Marks the connection as done without touching the socket, which now belongs to the
      // callback. Leaving the set frees a place under max_connections and puts the socket out of
      // reach of stop().
      closed = true;
      timer.cancel();
      server->connections_.erase(shared_from_this());
      takeover(std::move(socket), head);
      return;
    }
    const std::string_view body =
        reply.body.empty() ? std::string_view(reply.owned_body) : reply.body;
    // The text and the reply are members because the write goes on after this method returns and
    // its buffers point into them. For HEAD the length is still that of the body, which is then
    // left out.
    head_out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", reply.status,
                           status_text(reply.status), body.size());
    for (const auto& [k, v] : reply.headers) head_out += fmt::format("{}: {}\r\n", k, v);
    if (!keep) head_out += "Connection: close\r\n";
    head_out += "\r\n";
    std::vector<asio::const_buffer> out{asio::buffer(head_out)};
    if (!head && !body.empty()) out.push_back(asio::buffer(body.data(), body.size()));
    // Tells stop() to leave this connection to finish its response.
    busy = true;
    async_write_with_deadline(shared_from_this(), socket, std::move(out),
                              server->options_.write_timeout,
                              [self = shared_from_this(), keep](bool ok) {
                                self->busy = false;
                                if (self->closed) return;
                                if (!ok || !keep || self->server->stopping_) {
                                  self->close();
                                  return;
                                }
                                self->read_head();
                              });
  }
};

std::shared_ptr<Server> Server::create(asio::io_context& io, Listener listener,
                                       ServerOptions options, Handler handler) {
  tcp::acceptor acceptor(io);
  // Read in a statement of its own, since the order in which call arguments are evaluated is not
  // fixed.
  const bool v6 = listener.is_v6();
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.release());
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Server>(
      new Server(io, std::move(acceptor), std::move(options), std::move(handler)));
}

Server::Server(asio::io_context& io, tcp::acceptor acceptor, ServerOptions options, Handler handler)
    : io_(io),
      acceptor_(std::move(acceptor)),
      options_(std::move(options)),
      handler_(std::move(handler)) {}

Server::~Server() = default;

void Server::start() { accept(); }

// Takes one connection and then calls itself for the next. The waiting handler keeps the server
// alive; once stopping_ is set it returns without a new accept, which ends the chain.
void Server::accept() {
  acceptor_.async_accept([self = shared_from_this()](const asio::error_code& ec, tcp::socket s) {
    if (self->stopping_) return;
    if (!ec && self->connections_.size() >= self->options_.max_connections) {
      // Past the cap: a short refusal, then the socket goes.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      // The refused socket never enters connections_, so it takes no place under the cap and
      // stop() does not close it; the write's end or its deadline does.
      async_write_with_deadline(sock, *sock, {asio::buffer(kBusy.data(), kBusy.size())},
                                self->options_.write_timeout, [sock](bool) {
                                  asio::error_code ignored;
                                  sock->shutdown(tcp::socket::shutdown_both, ignored);
                                  sock->close(ignored);
                                });
    } else if (!ec) {
      // A response goes out in whole writes; with Nagle's rule a small live batch would wait
      // for the peer's delayed acknowledgement of the one before (some 40 ms on loopback).
      asio::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(self, std::move(s));
      self->connections_.insert(c);
      c->read_head();
    }
    self->accept();
  });
}

void Server::stop() {
  if (stopping_) return;
  stopping_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  // A copy, because close() erases from connections_ and would invalidate an iterator over it.
  std::vector<std::shared_ptr<Connection>> all(connections_.begin(), connections_.end());
  for (auto& c : all) {
    if (!c->busy) c->close();
  }
  // What remains is busy writing. Those connections close themselves when their write ends, as
  // stopping_ is set; the timer deals with the ones still there after the grace time.
  if (connections_.empty()) return;
  auto grace = std::make_shared<asio::steady_timer>(io_);
  grace->expires_after(options_.stop_grace);
  // The handler holds its own timer, which would otherwise be destroyed, and its wait cancelled,
  // when stop() returns.
  grace->async_wait([self = shared_from_this(), grace](const asio::error_code&) {
    std::vector<std::shared_ptr<Connection>> rest(self->connections_.begin(),
                                                  self->connections_.end());
    for (auto& c : rest) c->close();
  });
}

}  // namespace ovix::viz::http
