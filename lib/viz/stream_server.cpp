#include "viz/stream_server.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "viz/http/server.hpp"
#include "viz/store.hpp"
#include "viz/wire.hpp"

namespace ovix::viz {

using asio::ip::tcp;

namespace {

constexpr std::size_t kReplayRowsPerFrame = 8192;
constexpr std::string_view kLogTarget = "ovix_viz::stream";

struct Frame {
  std::shared_ptr<const wire::Bytes> bytes;  // none for a loss notice, encoded when it is sent
  bool droppable = false;                    // temporal rows only
  std::uint64_t rows = 0;                    // a loss notice: the rows it reports
};

std::shared_ptr<const wire::Bytes> share(wire::Bytes bytes) {
  return std::make_shared<const wire::Bytes>(std::move(bytes));
}

// A TCP port as an origin spells it: a decimal number from 1 to 65535, no sign, no leading zero.
bool port_number(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.front() == '0') return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

struct StreamServer::Impl {
  struct Viewer;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<http::Server> http;
  StreamServerOptions options;
  std::string host_text;
  std::string origin_prefix;
  bool stopped = false;

  RecordingInfo info;
  Store store{0};
  std::shared_ptr<const wire::Bytes> layout_frame;
  std::shared_ptr<const wire::Bytes> heartbeat_frame = share(wire::encode_heartbeat());
  std::set<std::shared_ptr<Viewer>> viewers;
  std::vector<std::shared_ptr<std::promise<bool>>> waiters;
  std::uint64_t viewer_rows_dropped = 0;
  std::uint64_t batches = 0;

  struct Viewer : std::enable_shared_from_this<Viewer> {
    Viewer(Impl* owner, tcp::socket s)
        : impl(owner), socket(std::move(s)), heartbeat(socket.get_executor()) {}
    Impl* impl;
    tcp::socket socket;
    asio::steady_timer heartbeat;
    // A dropped batch leaves a loss notice in its place, so that the viewer learns of the loss
    // where it happened: after what was queued before it, never ahead of the replay.
    std::deque<Frame> queue;
    std::uint64_t queued_bytes = 0;
    bool writing = false;
    bool closed = false;
    std::string chunk_head;
    std::string head;
    Frame current;

    bool idle() const { return !writing && queue.empty(); }

    void close() {
      if (closed) return;
      closed = true;
      asio::error_code ignored;
      heartbeat.cancel();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      queue.clear();
      auto self = shared_from_this();
      impl->viewers.erase(self);
      impl->check_waiters();
    }

    void enqueue(Frame f) {
      if (closed) return;
      queued_bytes += f.bytes->size();
      queue.push_back(std::move(f));
      // Keep within the budget: the oldest temporal batches go first; the newest frame stays,
      // even when it alone is larger than the budget.
      std::size_t i = 0;
      while (queued_bytes > impl->options.history_budget && i + 1 < queue.size()) {
        if (!queue[i].droppable) {
          ++i;
          continue;
        }
        const std::uint64_t rows = queue[i].rows;
        queued_bytes -= queue[i].bytes->size();
        impl->viewer_rows_dropped += rows;
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
        if (i > 0 && !queue[i - 1].bytes) {
          queue[i - 1].rows += rows;  // next to an earlier loss: one notice for both
        } else {
          queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(i), Frame{nullptr, false, rows});
          ++i;
        }
      }
      pump();
    }

    void pump() {
      if (closed || writing) return;
      if (!queue.empty()) {
        current = std::move(queue.front());
        queue.pop_front();
        if (current.bytes) {
          queued_bytes -= current.bytes->size();
        } else {
          current = Frame{share(wire::encode_dropped(current.rows)), false, 0};
        }
      } else {
        impl->check_waiters();
        return;
      }
      writing = true;
      chunk_head = fmt::format("{:x}\r\n", current.bytes->size());
      std::vector<asio::const_buffer> out;
      if (!head.empty()) out.push_back(asio::buffer(head));
      out.push_back(asio::buffer(chunk_head));
      out.push_back(asio::buffer(*current.bytes));
      out.push_back(asio::buffer("\r\n", 2));
      http::async_write_with_deadline(shared_from_this(), socket, std::move(out),
                                      impl->options.write_timeout,
                                      [self = shared_from_this()](bool ok) {
                                        self->writing = false;
                                        self->head.clear();
                                        self->current = Frame{};
                                        if (!ok) {
                                          self->close();
                                          return;
                                        }
                                        self->pump();
                                      });
    }

    void schedule_heartbeat() {
      heartbeat.expires_after(impl->options.heartbeat_interval);
      heartbeat.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed) return;
        if (self->idle()) self->enqueue(Frame{self->impl->heartbeat_frame, false, 0});
        self->schedule_heartbeat();
      });
    }
  };

  void check_waiters() {
    if (waiters.empty()) return;
    for (const auto& v : viewers) {
      if (!v->idle()) return;
    }
    for (auto& w : waiters) w->set_value(true);
    waiters.clear();
  }

  http::Reply handle(const http::Request& request) {
    http::Reply reply;
    if (request.path() != "/proxy") {
      reply.status = 404;
      return reply;
    }
    auto token = http::query_parameter(request.query(), "token");
    if (!token || options.token.empty() || !http::constant_time_equal(*token, options.token)) {
      reply.status = 403;
      return reply;
    }
    std::size_t origins = 0;
    auto origin = request.header("Origin", &origins);
    if (origins > 1 || (origin && !(origin->starts_with(origin_prefix) &&
                                    port_number(origin->substr(origin_prefix.size()))))) {
      reply.status = 403;
      return reply;
    }
    if (viewers.size() >= options.max_viewers) {
      reply.status = 503;
      return reply;
    }
    std::string allowed = origin ? std::string(*origin) : std::string();
    reply.takeover = [this, allowed](tcp::socket socket, bool head_only) {
      join(std::move(socket), allowed, head_only);
    };
    return reply;
  }

  void join(tcp::socket socket, const std::string& origin, bool head_only) {
    auto v = std::make_shared<Viewer>(this, std::move(socket));
    v->head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nTransfer-Encoding: chunked\r\n";
    if (!origin.empty())
      v->head += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", origin);
    v->head += "\r\n";
    if (head_only) {
      auto keep = std::make_shared<std::string>(std::move(v->head));
      auto sock = std::make_shared<tcp::socket>(std::move(v->socket));
      http::async_write_with_deadline(sock, *sock, {asio::buffer(*keep)}, options.write_timeout,
                                      [keep, sock](bool) {
                                        asio::error_code ignored;
                                        sock->close(ignored);
                                      });
      return;
    }
    viewers.insert(v);
    // Snapshot and subscription in one step on this thread: nothing logged in between.
    v->enqueue(Frame{share(wire::encode_hello(info)), false, 0});
    const auto statics = store.static_rows();
    if (!statics.empty())
      v->enqueue(Frame{share(wire::encode_batch(statics)), false, statics.size()});
    if (layout_frame) v->enqueue(Frame{layout_frame, false, 0});
    const auto history = store.temporal_rows();
    for (std::size_t first = 0; first < history.size(); first += kReplayRowsPerFrame) {
      const std::size_t n = std::min(kReplayRowsPerFrame, history.size() - first);
      std::span<const Row* const> part(history.data() + first, n);
      // The replay fits the budget by construction; live batches behind it may be dropped.
      v->enqueue(Frame{share(wire::encode_batch(part)), false, n});
    }
    v->enqueue(Frame{share(wire::encode_replay_end(statics.size() + history.size())), false, 0});
    v->schedule_heartbeat();
  }

  void on_batch(const std::shared_ptr<const Batch>& batch) {
    ++batches;
    std::vector<const Row*> statics;
    std::vector<const Row*> temporal;
    for (const Row& r : batch->rows) (r.is_static ? statics : temporal).push_back(&r);
    Frame static_frame;
    Frame temporal_frame;
    if (!viewers.empty()) {
      if (!statics.empty())
        static_frame = Frame{share(wire::encode_batch(statics)), false, statics.size()};
      if (!temporal.empty()) {
        temporal_frame = Frame{share(wire::encode_batch(temporal)), true, temporal.size()};
      }
    }
    const auto added = store.add(batch);
    if (added.static_over_budget) {
      OVIX_LOG_WARN(kLogTarget,
                    "static visualization content of {} bytes exceeds the {}-byte history "
                    "budget; it is kept, older history is dropped",
                    store.static_bytes(), store.budget());
    }
    std::vector<std::shared_ptr<Viewer>> all(viewers.begin(), viewers.end());
    for (auto& v : all) {
      if (static_frame.bytes) v->enqueue(static_frame);
      if (temporal_frame.bytes) v->enqueue(temporal_frame);
    }
    check_waiters();
  }

  void shutdown() {
    if (stopped) return;
    stopped = true;
    if (http) http->stop();
    std::vector<std::shared_ptr<Viewer>> all(viewers.begin(), viewers.end());
    for (auto& v : all) v->close();
    for (auto& w : waiters) w->set_value(false);
    waiters.clear();
    work.reset();
    io.stop();
  }
};

VizResult<std::shared_ptr<StreamServer>> StreamServer::start(http::Listener listener,
                                                             StreamServerOptions options) {
  if (!listener.valid()) return fail(VizError{"the stream server has no listening socket"});
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->store = Store(impl->options.history_budget);
  impl->host_text = listener.socket_address_text();
  impl->origin_prefix = fmt::format("http://{}:", http::url_host(listener.ip(), listener.is_v6()));
  http::ServerOptions http_options;
  http_options.host_text = impl->host_text;
  http_options.header_timeout = impl->options.header_timeout;
  http_options.max_connections = impl->options.max_pending_connections;
  http_options.write_timeout = impl->options.write_timeout;
  Impl* raw = impl.get();
  impl->http = http::Server::create(impl->io, std::move(listener), http_options,
                                    [raw](const http::Request& r) { return raw->handle(r); });
  impl->http->start();
  impl->thread = std::thread([raw] {
    base::name_this_thread("ovix-viz-stream");
    raw->io.run();
  });
  return std::shared_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

StreamServer::StreamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamServer::~StreamServer() { stop(); }

void StreamServer::stop() {
  if (!impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] { impl->shutdown(); });
  impl_->thread.join();
  impl_->http.reset();
}

std::string StreamServer::socket_address_text() const { return impl_->host_text; }

void StreamServer::attach(const RecordingInfo& info) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, info] { impl->info = info; });
}

void StreamServer::write_batch(std::shared_ptr<const Batch> batch) {
  if (!batch || batch->rows.empty()) return;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, batch = std::move(batch)] { impl->on_batch(batch); });
}

void StreamServer::write_layout(std::vector<LayoutMessage> messages) {
  Impl* impl = impl_.get();
  auto frame = share(wire::encode_layout(messages));
  asio::post(impl->io, [impl, frame] {
    impl->layout_frame = frame;
    std::vector<std::shared_ptr<Impl::Viewer>> all(impl->viewers.begin(), impl->viewers.end());
    for (auto& v : all) v->enqueue(Frame{frame, false, 0});
  });
}

bool StreamServer::flush(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->thread.joinable()) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, done] {
    if (impl->stopped) {
      done->set_value(false);
      return;
    }
    impl->waiters.push_back(done);
    impl->check_waiters();
  });
  if (result.wait_until(deadline) != std::future_status::ready) return false;
  return result.get();
}

StreamServer::Stats StreamServer::stats() const {
  Stats s;
  if (!impl_->thread.joinable()) return s;
  std::promise<Stats> p;
  auto f = p.get_future();
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, &p] {
    Stats st;
    st.viewers = impl->viewers.size();
    st.store_bytes = impl->store.bytes();
    st.static_bytes = impl->store.static_bytes();
    st.temporal_rows = impl->store.temporal_count();
    st.store_rows_dropped = impl->store.temporal_rows_dropped();
    st.viewer_rows_dropped = impl->viewer_rows_dropped;
    st.batches = impl->batches;
    p.set_value(st);
  });
  return f.get();
}

}  // namespace ovix::viz
