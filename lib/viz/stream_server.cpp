#include "viz/stream_server.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <numeric>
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

// A live batch's temporal rows, encoded once for all viewers in two forms: lean, without the
// components equal to what the viewers were last sent for the entity, and whole, for a viewer
// that may not hold some of those (it lost rows, or joined after their value was last sent),
// encoded when a viewer first needs it.
struct LiveRows {
  std::shared_ptr<const Batch> batch;
  std::vector<const Row*> rows;
  std::shared_ptr<const wire::Bytes> lean;
  std::shared_ptr<const wire::Bytes> whole;
  std::vector<std::uint32_t> left_out;  // the keys the lean form leaves out
  std::vector<std::uint32_t> keys;      // every key the rows hold a value of
  std::uint64_t whole_size = 0;         // bytes of the whole form, encoded or not
};

struct Frame {
  std::shared_ptr<const wire::Bytes> bytes;  // none for a loss notice, encoded when it is sent
  bool droppable = false;                    // temporal rows only
  std::uint64_t rows = 0;                    // a loss notice: the rows it reports
  std::shared_ptr<LiveRows> live;            // a live batch of temporal rows

  // What the frame counts against a viewer's queue budget. A live batch counts as whole: the
  // viewer may need that form, and the frame keeps the batch's rows alive until it is sent,
  // so a queue of lean frames holds as much as one of whole frames.
  std::uint64_t cost() const { return live ? live->whole_size : bytes->size(); }
};

// A viewer keeps each entity's newest value of every component, and draws an entity from
// those (at a time of its choice, from the newest row at or before it that has the component).
// So a live row may leave out a component equal to the one last sent for its entity: what the
// viewer draws stays the same. Two exceptions: scalars, whose every row is a point of a chart,
// always go; and a value goes again once its entity has sent 1,024 rows or 1 MiB since, so that
// the rows a viewer keeps of an entity (at least 35,000 rows or 3.5 MiB of their values) always
// hold it. Kept while viewers are connected; a key is one (entity, component name).
class SentValues {
 public:
  struct Lean {
    std::vector<std::vector<std::uint32_t>> left_out;  // per row: component indices
    std::vector<std::uint32_t> left_out_keys;
    std::vector<std::uint32_t> keys;
  };

  // Compares the batch's temporal rows (`rows`, their encoded sizes `bytes`, numbered in the
  // store from `first`) with what was sent before, and records them as sent.
  Lean take(const std::shared_ptr<const Batch>& batch, std::span<const Row* const> rows,
            std::span<const std::size_t> bytes, std::uint64_t first) {
    Lean out;
    out.left_out.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = *rows[i];
      Entity& entity = entity_of(row.path);
      ++entity.rows;
      entity.bytes += bytes[i];
      const DeferredComponents* deferred = row.deferred.get();
      const std::size_t total =
          row.components.size() + (deferred ? deferred->components().size() : 0);
      std::uint32_t index = 0;
      const auto take_one = [&](const Component& c) {
        Key& key = key_of(entity, c.name);
        out.keys.push_back(key.id);
        const bool last_left = index + 1 == total && out.left_out[i].size() + 1 == total;
        const bool same = key.value && !c.name.starts_with("Scalars:") &&
                          entity.rows - key.rows_at < kRefreshRows &&
                          entity.bytes - key.bytes_at < kRefreshBytes &&
                          found_from(*key.sender, row) && *key.value == c;
        if (same && !last_left) {  // a row keeps at least one component
          out.left_out[i].push_back(index);
          out.left_out_keys.push_back(key.id);
        } else {
          key.holder = batch;
          key.value = &c;
          key.sender = &row;
          key.row = first + i;
          key.rows_at = entity.rows;
          key.bytes_at = entity.bytes;
        }
        ++index;
      };
      for (const Component& c : row.components) take_one(c);
      if (deferred) {
        for (const Component& c : deferred->components()) take_one(c);
      }
    }
    sorted_unique(out.left_out_keys);
    sorted_unique(out.keys);
    return out;
  }

  // The keys whose value a row before `oldest_kept` sent last: a viewer replayed the history
  // from there does not hold them.
  std::vector<std::uint32_t> sent_before(std::uint64_t oldest_kept) const {
    std::vector<std::uint32_t> out;
    for (const auto& [path, entity] : entities_) {
      for (const auto& [name, key] : entity.keys) {
        if (key.value && key.row < oldest_kept) out.push_back(key.id);
      }
    }
    return out;
  }

  void clear() {
    entities_.clear();
    next_id_ = 0;
  }

 private:
  // Whether a viewer that looks for a component at `row`'s time on any of its timelines finds
  // what `sender` sent, when `row` leaves it out: the viewer takes the newest row at or before
  // that time, on that timeline, that has the component. So `sender` must be on each of `row`'s
  // timelines, at or before `row`'s time (times need not grow with the log).
  static bool found_from(const Row& sender, const Row& row) {
    return std::all_of(row.times.begin(), row.times.end(), [&](const TimeValue& t) {
      return std::any_of(sender.times.begin(), sender.times.end(), [&](const TimeValue& s) {
        return s.timeline == t.timeline && s.value <= t.value;
      });
    });
  }

  static constexpr std::uint64_t kRefreshRows = 1024;
  static constexpr std::uint64_t kRefreshBytes = 1024 * 1024;

  struct Key {
    std::uint32_t id = 0;
    std::shared_ptr<const Batch> holder;  // keeps `value` alive
    const Component* value = nullptr;
    const Row* sender = nullptr;  // the row that sent it, also kept alive by `holder`
    std::uint64_t row = 0;        // the store's number of the row that sent it
    std::uint64_t rows_at = 0;    // the entity's rows and bytes when it was sent
    std::uint64_t bytes_at = 0;
  };
  struct Entity {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::map<std::string, Key, std::less<>> keys;
  };

  Entity& entity_of(std::string_view path) {
    auto it = entities_.find(path);
    if (it == entities_.end()) it = entities_.emplace(std::string(path), Entity{}).first;
    return it->second;
  }
  Key& key_of(Entity& entity, std::string_view name) {
    auto it = entity.keys.find(name);
    if (it == entity.keys.end()) {
      it = entity.keys.emplace(std::string(name), Key{}).first;
      it->second.id = next_id_++;
    }
    return it->second;
  }
  static void sorted_unique(std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  std::map<std::string, Entity, std::less<>> entities_;
  std::uint32_t next_id_ = 0;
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
  std::shared_ptr<const wire::Bytes> status_frame;  // the program's newest word on its streams
  std::shared_ptr<const wire::Bytes> heartbeat_frame = share(wire::encode_heartbeat());
  std::set<std::shared_ptr<Viewer>> viewers;
  std::vector<std::shared_ptr<std::promise<bool>>> waiters;
  std::uint64_t viewer_rows_dropped = 0;
  std::uint64_t batches = 0;
  SentValues sent;

  // Flushed batches on their way to this thread, in log order. While no viewer is connected
  // nothing needs them at once: they wait here and reach the store in bulk (when they hold an
  // eighth of the history budget, or when a viewer joins, a flush waits or stats are asked),
  // so that an unwatched tick wakes this thread for nothing. With viewers each batch is taken
  // at once. All batches pass through this one queue, so the store sees them in log order.
  std::mutex inbox_mutex;
  std::vector<std::shared_ptr<const Batch>> inbox;  // guarded by inbox_mutex
  std::uint64_t inbox_bytes = 0;                    // guarded by inbox_mutex
  bool drain_posted = false;                        // guarded by inbox_mutex
  bool watched = false;                             // guarded by inbox_mutex; viewers exist

  // Takes what the inbox holds into the store and to the viewers (on this thread).
  void drain() {
    std::vector<std::shared_ptr<const Batch>> taken;
    {
      std::lock_guard lock(inbox_mutex);
      taken.swap(inbox);
      inbox_bytes = 0;
      drain_posted = false;
    }
    for (const auto& batch : taken) on_batch(batch);
  }
  // Called on this thread when the first viewer joins or the last one leaves.
  void set_watched(bool now) {
    std::lock_guard lock(inbox_mutex);
    watched = now;
  }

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
    // Keys (SentValues) whose last sent value this viewer may not hold: it gets live batches
    // whole until it does.
    std::vector<bool> unsynced;
    std::size_t unsynced_count = 0;

    void set_unsynced(std::uint32_t key, bool value) {
      if (key >= unsynced.size()) {
        if (!value) return;
        unsynced.resize(key + 1, false);
      }
      if (unsynced[key] == value) return;
      unsynced[key] = value;
      if (value) {
        ++unsynced_count;
      } else {
        --unsynced_count;
      }
    }
    // The form of a live batch this viewer can take; what it then holds.
    void choose_form(Frame& f) {
      LiveRows& live = *f.live;
      bool whole = false;
      for (std::size_t i = 0; unsynced_count > 0 && i < live.left_out.size() && !whole; ++i) {
        whole = live.left_out[i] < unsynced.size() && unsynced[live.left_out[i]];
      }
      if (whole) {
        if (!live.whole) live.whole = share(wire::encode_batch(live.rows));
        f.bytes = live.whole;
      }
      for (std::uint32_t key : live.keys) set_unsynced(key, false);
    }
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
      if (impl->viewers.empty()) {
        impl->set_watched(false);
        impl->sent.clear();
      }
      impl->check_waiters();
    }

    void enqueue(Frame f) {
      if (closed) return;
      queued_bytes += f.cost();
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
        queued_bytes -= queue[i].cost();
        if (queue[i].live) {
          for (std::uint32_t key : queue[i].live->keys) set_unsynced(key, true);
        }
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
          queued_bytes -= current.cost();
          if (current.live) choose_form(current);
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
    // Snapshot and subscription in one step on this thread: nothing logged in between. Watched
    // first, so that a batch written from now on is posted to this thread (a batch written
    // between the drain and the mark would wait in the inbox, unsent, until the next one); what
    // waits in the inbox goes to the store first and into the replay below.
    set_watched(true);
    drain();
    viewers.insert(v);
    for (std::uint32_t key : sent.sent_before(store.temporal_added() - store.temporal_count()))
      v->set_unsynced(key, true);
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
    if (status_frame) v->enqueue(Frame{status_frame, false, 0});
    v->schedule_heartbeat();
  }

  void on_batch(const std::shared_ptr<const Batch>& batch) {
    ++batches;
    Frame static_frame;
    Frame temporal_frame;
    if (!viewers.empty()) {
      std::vector<const Row*> statics;
      std::vector<const Row*> temporal;
      std::vector<std::size_t> temporal_bytes;
      for (std::size_t i = 0; i < batch->rows.size(); ++i) {
        const Row& r = batch->rows[i];
        if (r.is_static) {
          statics.push_back(&r);
        } else {
          temporal.push_back(&r);
          temporal_bytes.push_back(batch->row_bytes(i));
        }
      }
      if (!statics.empty())
        static_frame = Frame{share(wire::encode_batch(statics)), false, statics.size()};
      if (!temporal.empty()) {
        auto live = std::make_shared<LiveRows>();
        auto lean = sent.take(batch, temporal, temporal_bytes, store.temporal_added());
        live->batch = batch;
        live->lean = share(wire::encode_batch(temporal, lean.left_out));
        if (lean.left_out_keys.empty()) live->whole = live->lean;  // nothing left out
        live->whole_size = wire::batch_size(
            std::accumulate(temporal_bytes.begin(), temporal_bytes.end(), std::size_t{0}));
        live->rows = std::move(temporal);
        live->left_out = std::move(lean.left_out_keys);
        live->keys = std::move(lean.keys);
        temporal_frame = Frame{live->lean, true, live->rows.size(), live};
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
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch->rows.size(); ++i) bytes += batch->row_bytes(i);
  bool post = false;
  {
    std::lock_guard lock(impl->inbox_mutex);
    impl->inbox.push_back(std::move(batch));
    impl->inbox_bytes += bytes;
    const bool due = impl->watched || impl->inbox_bytes >= impl->options.history_budget / 8;
    if (due && !impl->drain_posted) post = impl->drain_posted = true;
  }
  if (post) asio::post(impl->io, [impl] { impl->drain(); });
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

void StreamServer::write_status(DataStatus status) {
  Impl* impl = impl_.get();
  auto frame = share(wire::encode_status(status));
  // Posted behind the drain of any batch written before it (a watched server posts each batch's
  // at once), so the viewers get those rows first.
  asio::post(impl->io, [impl, frame] {
    impl->status_frame = frame;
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
    impl->drain();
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
    impl->drain();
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
