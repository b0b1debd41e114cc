#include "zenoh/session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/local_turns.hpp"
#include "base/log/log.hpp"
#include "base/log/zenoh_targets.hpp"
#include "base/recycler.hpp"
#include "base/text/ascii.hpp"
#include "base/thread_name.hpp"
#include "zenoh/key_expr.hpp"
#include "zenoh/peer_check.hpp"
#include "zenoh/record.hpp"

namespace ovix::zenoh {
namespace detail {
namespace {

/// A link's socket: a Unix stream socket or a loopback TCP one, carrying the same records.
using Socket = asio::generic::stream_protocol::socket;
using UnixSocket = asio::local::stream_protocol::socket;
using UnixEndpoint = asio::local::stream_protocol::endpoint;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
using Tcp = asio::ip::tcp;

/// The process's one I/O thread. It serves until the process exits; at exit it is stopped and
/// joined before any object its handlers use is destroyed: static objects are destroyed in the
/// reverse order of their construction, so everything built before the holder (among them the
/// error categories a completion names, built first here) outlives the thread, and every
/// object built after it (a session kept for the process) is released while the thread still
/// serves its close.
thread_local bool t_on_io_thread = false;

class IoThread {
 public:
  IoThread() {
    (void)std::system_category();
    (void)std::generic_category();
    (void)asio::error::get_system_category();  // asio's own, behind its basic errors
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    context_ = new asio::io_context(1);
    work_ =
        new asio::executor_work_guard<asio::io_context::executor_type>(context_->get_executor());
    thread_ = std::thread([c = context_] {
      base::name_this_thread("zenoh-io");
      t_on_io_thread = true;
      c->run();
    });
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // The context itself is never destroyed: the handlers still queued in it hold sessions whose
  // release would post to it again.
  ~IoThread() {
    // An exit from a handler cannot wait for its own thread; a child forked without the thread
    // has none to wait for.
    if (t_on_io_thread || ::getpid() != owner_) {
      thread_.detach();
      return;
    }
    context_->stop();
    thread_.join();
  }

  asio::io_context& context() { return *context_; }

 private:
  asio::io_context* context_ = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type>* work_ = nullptr;
  pid_t owner_ = ::getpid();
  std::thread thread_;
};

asio::io_context& io() {
  static IoThread thread;
  return thread.context();
}

/// How long a close waits for the records already sent to reach the peers.
constexpr std::chrono::milliseconds kCloseFlushLimit{1000};

std::string random_id() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  return fmt::format("{:016x}", dist(rd));
}

Result<void, std::string> ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", path));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", path));
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", path));
  return {};
}

/// How long a connect waits for the other end's socket to settle before the peer check gives
/// up on it (the accepting side of a loopback handshake may lag the connecting one).
constexpr std::chrono::milliseconds kTcpPeerSettle{500};

/// Whether the peer on `socket` belongs to this process's user; refusals are logged.
bool admit_peer(UnixSocket& socket, std::string_view where) {
  auto uid = unix_peer_uid(socket.native_handle());
  if (uid && *uid == ::geteuid()) return true;
  OVIX_LOG_WARN(base::log::zenoh_targets::kTransport, "refused a peer on {}: {}", where,
                uid ? fmt::format("it belongs to user {}", *uid) : uid.error());
  return false;
}

bool admit_peer(Tcp::socket& socket, std::string_view where, std::chrono::milliseconds settle) {
  auto uid = loopback_tcp_peer_uid(socket.native_handle(), settle);
  if (uid && *uid == ::geteuid()) return true;
  OVIX_LOG_WARN(base::log::zenoh_targets::kTransport, "refused a peer on {}: {}", where,
                uid ? fmt::format("it belongs to user {}", *uid)
                    : fmt::format("it cannot be identified: {}", uid.error()));
  return false;
}

std::string tcp_locator(std::uint16_t port) { return fmt::format("tcp/127.0.0.1:{}", port); }

constexpr const char* kMeshSuffix = ".peer";

/// The socket files that this process's open sessions listen on. Never destroyed: the process
/// ends without running destructors, while sessions of other threads may still be open.
struct OwnSocketFiles {
  std::mutex mu;
  std::vector<std::string> paths;
};

OwnSocketFiles& own_socket_files() {
  static OwnSocketFiles* files = new OwnSocketFiles();
  return *files;
}

void note_own_socket_file(const std::string& path) {
  OwnSocketFiles& files = own_socket_files();
  std::lock_guard lock(files.mu);
  files.paths.push_back(path);
}

/// Removes `path` and forgets it, under the same lock as the removal at exit: a later session
/// that binds the same path keeps its file.
void remove_own_socket_file(const std::string& path) {
  OwnSocketFiles& files = own_socket_files();
  std::lock_guard lock(files.mu);
  ::unlink(path.c_str());
  auto at = std::find(files.paths.begin(), files.paths.end(), path);
  if (at != files.paths.end()) files.paths.erase(at);
}

}  // namespace

struct Link;

/// A local declaration with what it needs to act.
struct LocalDecl {
  DeclarationKind kind;
  std::string key;
  std::shared_ptr<SampleHandler> sample;  // subscriber, liveliness subscriber
  std::shared_ptr<QueryHandler> query;    // queryable
  bool shared = true;                     // false: local only (publisher's matching listener)
  std::shared_ptr<std::function<void(bool)>> matching;
  bool last_matching = false;
};

struct PendingQuery {
  std::shared_ptr<ReplyHandler> on_reply;
  std::shared_ptr<DoneHandler> on_done;
  std::set<std::uint64_t> awaiting_peers;
  int local_outstanding = 0;
  /// Touched only on the I/O thread once armed: cancelled and released there.
  std::shared_ptr<asio::steady_timer> timer;
};

namespace {
void drop_timer_on_io(std::shared_ptr<asio::steady_timer> timer) {
  if (!timer) return;
  asio::post(io(), [timer = std::move(timer)] { timer->cancel(); });
}
}  // namespace

}  // namespace detail
}  // namespace ovix::zenoh

template <>
struct ovix::base::RecycledBytes<ovix::zenoh::Sample> {
  static std::size_t of(const ovix::zenoh::Sample& s) noexcept {
    return s.key.capacity() + s.payload.capacity();
  }
};

namespace ovix::zenoh {
namespace detail {

struct Peer {
  std::shared_ptr<Link> link;
  std::string session_id;
  std::map<std::uint64_t, Declaration> decls;  // by id
  bool ready = false;                          // hello and snapshot received
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  std::string id_ = random_id();
  std::string folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_link_ = 1;
  std::map<std::uint64_t, LocalDecl> local_;
  std::map<std::uint64_t, Peer> peers_;  // by link number
  std::map<std::uint64_t, PendingQuery> pending_;
  std::vector<std::unique_ptr<UnixAcceptor>> acceptors_;
  std::vector<std::unique_ptr<Tcp::acceptor>> tcp_acceptors_;
  std::vector<std::string> socket_files_;
  std::vector<std::string> locators_;  // set while starting, read-only afterwards

  /// The local subscribers a put on one key reaches, in declaration order.
  using Subscribers = std::vector<std::weak_ptr<SampleHandler>>;
  struct Matched {
    std::uint64_t version = 0;
    std::shared_ptr<const Subscribers> subscribers;
  };
  /// The subscribers of each key put lately, valid while `local_version_` is the version they
  /// were found at: a stream of puts on a few keys matches each key against the declarations
  /// once, not once per put. Under `mu_`.
  std::unordered_map<std::string, Matched> matched_;
  /// Changed with every change of `local_`. Under `mu_`.
  std::uint64_t local_version_ = 0;
  /// The samples handed to local subscribers, each back here once they are done with it.
  base::Recycler<Sample> samples_{16, 64 * 1024};

  Result<void, std::string> start(const Config& config, std::chrono::milliseconds timeout);
  void flush(std::chrono::milliseconds limit);
  void close();

  // Called with mu_ held.
  std::vector<Declaration> snapshot_locked() const;
  void broadcast_locked(const Record& r);
  std::vector<std::function<void()>> matching_changes_locked();

  void attach(Socket socket);
  /// Takes what it keeps of `record` (a put's strings are swapped for others).
  void on_record(std::uint64_t link_no, Record& record);
  void on_link_down(std::uint64_t link_no);
  void send_to(std::uint64_t link_no, const Record& r);
  /// Hands a put on `key` to its local subscribers, if any: `fill(sample)` then writes the
  /// key and payload of the one sample they share.
  template <class Fill>
  void deliver_put(const std::string& key, Fill&& fill);
  Result<void, std::string> publish(const std::string& key, const std::string& payload);
  void finish_query_if_done_locked(std::uint64_t qid, std::vector<std::function<void()>>& after);
  void run_local_queryables(const std::string& key, const std::string& params,
                            const std::optional<std::string>& payload,
                            std::function<void(const Record&)> sink, std::function<void()> on_final,
                            std::vector<std::function<void()>>& after);
  void token_event_locked(const std::string& key, Sample::Kind kind,
                          std::vector<std::function<void()>>& after);
  bool matches_subscriber_locked(const std::string& key) const;
  std::shared_ptr<const Subscribers> local_subscribers_locked(const std::string& key);
  Result<void, std::string> listen_at(const std::string& path);
  Result<void, std::string> listen_tcp(std::uint16_t port);
  static void accept_next(std::weak_ptr<SessionImpl> self, UnixAcceptor* acceptor);
  static void accept_next_tcp(std::weak_ptr<SessionImpl> self, Tcp::acceptor* acceptor);
  Result<void, std::string> connect_to(const std::string& path, bool* refused = nullptr);
  Result<void, std::string> connect_tcp(std::uint16_t port);
  std::uint64_t declare_local(LocalDecl decl);
  void undeclare(std::uint64_t id);
};

/// Bytes a link asks the socket for at once: every record that has come in so far, as a rule,
/// with one read instead of two (header, then body) for each.
constexpr std::size_t kReadChunk = 64 * 1024;
/// Records a link writes out with one system call at the most.
constexpr std::size_t kWriteGather = 64;

struct Link : std::enable_shared_from_this<Link> {
  explicit Link(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::weak_ptr<SessionImpl> owner;
  std::uint64_t no = 0;
  /// What was read and not yet taken as records: `in[in_begin, in_end)`; a record longer than
  /// the buffer makes it grow to hold it (`in_wanted`), up to the longest a peer may announce.
  std::vector<std::uint8_t> in;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::size_t in_wanted = 0;
  /// The record read last, whose strings the next one is decoded into.
  Record record;
  std::deque<std::string> out;
  bool writing = false;
  bool down = false;
  bool closing = false;

  void send(std::string bytes) {
    asio::post(io(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      if (self->down || self->closing) return;
      self->out.push_back(std::move(bytes));
      if (!self->writing) self->write_next();
    });
  }
  /// Writes every record queued now with one gathered write (up to `kWriteGather` of them):
  /// records sent in a burst reach the peer together, which then wakes once for them.
  void write_next() {
    if (out.empty()) {
      writing = false;
      drained();
      if (closing) close_now();
      return;
    }
    writing = true;
    gather.clear();
    for (const std::string& record : out) {
      gather.push_back(asio::buffer(record));
      if (gather.size() == kWriteGather) break;
    }
    // The records stay in `out` until written: a deque's elements keep their place while
    // more are queued behind them.
    asio::async_write(
        socket, gather,
        [self = shared_from_this(), n = gather.size()](std::error_code ec, std::size_t) {
          if (ec) return self->fail_link();
          for (std::size_t i = 0; i < n; ++i) self->out.pop_front();
          self->write_next();
        });
  }
  std::vector<asio::const_buffer> gather;  ///< the records of the write in flight
  void read_next() {
    make_room();
    socket.async_read_some(asio::buffer(in.data() + in_end, in.size() - in_end),
                           [self = shared_from_this()](std::error_code ec, std::size_t n) {
                             if (ec) return self->fail_link();
                             self->in_end += n;
                             if (self->take_records() && !self->down) self->read_next();
                           });
  }
  /// The unread bytes moved to the front, and room behind them for the rest of the record
  /// begun (or a buffer's worth); a buffer grown for a long record shrinks once it is empty.
  void make_room() {
    if (in_begin > 0) {
      std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    const std::size_t room = std::max(kReadChunk, in_wanted);
    if (in.size() < room || (in_end == 0 && in.size() > room)) {
      if (in_end == 0) {
        std::vector<std::uint8_t>(room).swap(in);
      } else {
        in.resize(room);
      }
    }
  }
  /// Hands every whole record read so far to the session, in order; false once the link has
  /// failed (bytes that are no record drop the peer).
  bool take_records() {
    for (;;) {
      const std::size_t have = in_end - in_begin;
      if (have < kRecordHeaderBytes) break;
      const std::span<const std::uint8_t> at(in.data() + in_begin, have);
      auto n = decode_record_length(at.first(kRecordHeaderBytes));
      if (!n) {
        fail_link();
        return false;
      }
      const std::size_t whole = kRecordHeaderBytes + *n;
      if (have < whole) {
        in_wanted = whole;
        return true;
      }
      if (!decode_record_into(at.subspan(kRecordHeaderBytes, *n), record)) {
        fail_link();
        return false;
      }
      in_begin += whole;
      auto owner = this->owner.lock();
      if (!owner) {
        fail_link();
        return false;
      }
      owner->on_record(no, record);
      // The storage of a long put (one no subscriber took) is not kept for the puts after it.
      if (const Put* put = std::get_if<Put>(&record); put && put->payload.capacity() > kReadChunk)
        record = Record{};
      if (down) return false;
    }
    in_wanted = 0;
    return true;
  }
  void fail_link() {
    if (down) return;
    down = true;
    std::error_code ignored;
    socket.close(ignored);
    if (auto o = owner.lock()) o->on_link_down(no);
    drained();
    closed();
  }
  /// `done` runs on the I/O thread once the link's queue, with what is queued now, has been
  /// written out (or the link is down); a link that keeps queueing holds it until its limit.
  void when_drained(std::function<void()> done) {
    asio::post(io(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->down || (!self->writing && self->out.empty())) return done();
      self->on_drained.push_back(std::move(done));
    });
  }
  void drained() {
    auto waiting = std::move(on_drained);
    on_drained.clear();
    for (auto& done : waiting) done();
  }
  /// Sends what is queued, then closes; `done` runs (on the I/O thread) once the link is closed.
  void shutdown(std::function<void()> done = {}) {
    asio::post(io(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->down) {
        if (done) done();
        return;
      }
      self->on_closed = std::move(done);
      self->closing = true;
      if (!self->writing) self->close_now();
    });
  }
  void close_now() {
    down = true;
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    drained();
    closed();
  }
  void closed() {
    if (!on_closed) return;
    auto done = std::move(on_closed);
    on_closed = nullptr;
    done();
  }
  std::function<void()> on_closed;
  std::vector<std::function<void()>> on_drained;
};

std::vector<Declaration> SessionImpl::snapshot_locked() const {
  std::vector<Declaration> out;
  for (const auto& [id, d] : local_) {
    if (d.shared) out.push_back({d.kind, id, d.key});
  }
  return out;
}

void SessionImpl::broadcast_locked(const Record& r) {
  const std::string bytes = encode_record(r);
  for (auto& [no, peer] : peers_) peer.link->send(bytes);
}

bool SessionImpl::matches_subscriber_locked(const std::string& key) const {
  for (const auto& [id, d] : local_) {
    if (d.kind == DeclarationKind::Subscriber && d.shared && key_exprs_intersect(d.key, key))
      return true;
  }
  for (const auto& [no, peer] : peers_) {
    for (const auto& [id, d] : peer.decls) {
      if (d.kind == DeclarationKind::Subscriber && key_exprs_intersect(d.key, key)) return true;
    }
  }
  return false;
}

std::vector<std::function<void()>> SessionImpl::matching_changes_locked() {
  std::vector<std::function<void()>> after;
  for (auto& [id, d] : local_) {
    if (!d.matching) continue;
    const bool now = matches_subscriber_locked(d.key);
    if (now != d.last_matching) {
      d.last_matching = now;
      after.push_back([w = std::weak_ptr(d.matching), now] {
        if (auto f = w.lock()) (*f)(now);
      });
    }
  }
  return after;
}

void SessionImpl::token_event_locked(const std::string& key, Sample::Kind kind,
                                     std::vector<std::function<void()>>& after) {
  for (const auto& [id, d] : local_) {
    if (d.kind == DeclarationKind::LivelinessSubscriber && key_exprs_intersect(d.key, key)) {
      after.push_back([w = std::weak_ptr(d.sample), key, kind] {
        if (auto f = w.lock()) (*f)(Sample{key, "", kind});
      });
    }
  }
}

namespace {
void run_on_io(std::vector<std::function<void()>> work) {
  if (work.empty()) return;
  asio::post(io(), [work = std::move(work)] {
    for (const auto& w : work) w();
  });
}
}  // namespace

std::uint64_t SessionImpl::declare_local(LocalDecl decl) {
  std::vector<std::function<void()>> after;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    const bool shared = decl.shared;
    const auto kind = decl.kind;
    const std::string key = decl.key;
    local_.emplace(id, std::move(decl));
    ++local_version_;
    if (shared) broadcast_locked(Declare{{kind, id, key}});
    if (kind == DeclarationKind::Token) token_event_locked(key, Sample::Kind::Put, after);
    auto changes = matching_changes_locked();
    after.insert(after.end(), changes.begin(), changes.end());
  }
  run_on_io(std::move(after));
  return id;
}

void SessionImpl::undeclare(std::uint64_t id) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    auto it = local_.find(id);
    if (it == local_.end()) return;
    const LocalDecl d = std::move(it->second);
    local_.erase(it);
    ++local_version_;
    if (d.shared && !closed_) broadcast_locked(Undeclare{d.kind, id});
    if (d.kind == DeclarationKind::Token) token_event_locked(d.key, Sample::Kind::Delete, after);
    auto changes = matching_changes_locked();
    after.insert(after.end(), changes.begin(), changes.end());
  }
  run_on_io(std::move(after));
}

void SessionImpl::attach(Socket socket) {
  auto link = std::make_shared<Link>(std::move(socket));
  link->owner = weak_from_this();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    link->no = next_link_++;
    peers_[link->no].link = link;
    // Hello and snapshot go out under the lock, so every later declare follows them.
    link->send(encode_record(Hello{id_, std::string(kVersion)}));
    link->send(encode_record(Snapshot{snapshot_locked()}));
  }
  asio::post(io(), [link] { link->read_next(); });
}

void SessionImpl::send_to(std::uint64_t link_no, const Record& r) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(link_no);
  if (it != peers_.end()) it->second.link->send(encode_record(r));
}

std::shared_ptr<const SessionImpl::Subscribers> SessionImpl::local_subscribers_locked(
    const std::string& key) {
  // Keys come from peers: a session that meets ever new ones starts its table afresh rather
  // than keep them all.
  constexpr std::size_t kMatchedKeysKept = 1024;
  auto it = matched_.find(key);
  if (it != matched_.end() && it->second.version == local_version_) return it->second.subscribers;
  auto found = std::make_shared<Subscribers>();
  for (const auto& [id, d] : local_) {
    if (d.kind == DeclarationKind::Subscriber && key_exprs_intersect(d.key, key)) {
      found->push_back(d.sample);
    }
  }
  if (it == matched_.end()) {
    if (matched_.size() >= kMatchedKeysKept) matched_.clear();
    it = matched_.emplace(key, Matched{}).first;
  }
  it->second = Matched{local_version_, std::move(found)};
  return it->second.subscribers;
}

template <class Fill>
void SessionImpl::deliver_put(const std::string& key, Fill&& fill) {
  std::shared_ptr<const Subscribers> subscribers;
  {
    std::lock_guard lock(mu_);
    subscribers = local_subscribers_locked(key);
  }
  if (subscribers->empty()) return;
  // One sample for every subscriber, handed over without a copy.
  auto filled = samples_.take();
  filled->kind = Sample::Kind::Put;
  std::forward<Fill>(fill)(*filled);
  auto sample = samples_.share(std::move(filled));
  asio::post(io(), [subscribers = std::move(subscribers), sample = std::move(sample)] {
    // What the subscribers hand on to executors that take work here runs on this thread after
    // them, rather than waking their runtimes once for every sample.
    base::LocalTurns turns;
    for (const auto& w : *subscribers) {
      if (auto f = w.lock()) (*f)(*sample);
    }
    turns.run();
  });
}

Result<void, std::string> SessionImpl::publish(const std::string& key, const std::string& payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string("session closed"));
    const std::string bytes = encode_record(Put{key, payload});
    for (auto& [no, peer] : peers_) {
      for (const auto& [id, d] : peer.decls) {
        if (d.kind == DeclarationKind::Subscriber && key_exprs_intersect(d.key, key)) {
          peer.link->send(bytes);
          break;
        }
      }
    }
  }
  deliver_put(key, [&](Sample& sample) {
    sample.key.assign(key);
    sample.payload.assign(payload);
  });
  return {};
}

namespace {

/// Shared by the IncomingQuery objects of one query: sends the final mark when the last one
/// goes.
struct QueryFinal {
  std::function<void()> on_final;
  ~QueryFinal() {
    if (on_final) on_final();
  }
};

class IncomingQueryImpl final : public IncomingQuery {
 public:
  IncomingQueryImpl(std::string key, std::string params, std::optional<std::string> payload,
                    std::function<void(const Record&)> sink, std::shared_ptr<QueryFinal> final)
      : key_(std::move(key)),
        params_(std::move(params)),
        payload_(std::move(payload)),
        sink_(std::move(sink)),
        final_(std::move(final)) {}
  const std::string& key() const override { return key_; }
  const std::string& parameters() const override { return params_; }
  const std::optional<std::string>& payload() const override { return payload_; }
  void reply(std::string_view key, std::string_view payload) override {
    if (!validate_key_expr(key)) return;
    sink_(Reply{0, std::string(key), std::string(payload)});
  }
  void reply_error(std::string_view payload) override {
    sink_(ErrorReply{0, std::string(payload)});
  }

 private:
  std::string key_;
  std::string params_;
  std::optional<std::string> payload_;
  std::function<void(const Record&)> sink_;
  std::shared_ptr<QueryFinal> final_;
};

}  // namespace

void SessionImpl::run_local_queryables(const std::string& key, const std::string& params,
                                       const std::optional<std::string>& payload,
                                       std::function<void(const Record&)> sink,
                                       std::function<void()> on_final,
                                       std::vector<std::function<void()>>& after) {
  auto final = std::make_shared<QueryFinal>();
  final->on_final = std::move(on_final);
  for (const auto& [id, d] : local_) {
    if (d.kind != DeclarationKind::Queryable || !key_exprs_intersect(d.key, key)) continue;
    auto q = std::make_shared<IncomingQueryImpl>(key, params, payload, sink, final);
    after.push_back([w = std::weak_ptr(d.query), q]() mutable {
      if (auto f = w.lock()) (*f)(std::move(q));
    });
  }
  // The last IncomingQuery (or this reference, when none matched) sends the final mark; drop
  // it outside the lock.
  after.push_back([final = std::move(final)]() mutable { final.reset(); });
}

void SessionImpl::finish_query_if_done_locked(std::uint64_t qid,
                                              std::vector<std::function<void()>>& after) {
  auto it = pending_.find(qid);
  if (it == pending_.end()) return;
  PendingQuery& q = it->second;
  if (!q.awaiting_peers.empty() || q.local_outstanding > 0) return;
  drop_timer_on_io(std::move(q.timer));
  after.push_back([done = q.on_done] { (*done)(); });
  pending_.erase(it);
}

void SessionImpl::on_record(std::uint64_t link_no, Record& record) {
  std::vector<std::function<void()>> after;
  std::unique_lock lock(mu_);
  auto pit = peers_.find(link_no);
  if (pit == peers_.end()) return;
  Peer& peer = pit->second;
  if (auto* h = std::get_if<Hello>(&record)) {
    peer.session_id = h->session_id;
    return;
  }
  if (auto* s = std::get_if<Snapshot>(&record)) {
    for (Declaration& d : s->declarations) {
      if (d.kind == DeclarationKind::Token) token_event_locked(d.key, Sample::Kind::Put, after);
      const auto id = d.id;
      peer.decls[id] = std::move(d);
    }
    peer.ready = true;
    cv_.notify_all();
  } else if (auto* d = std::get_if<Declare>(&record)) {
    if (d->declaration.kind == DeclarationKind::Token) {
      token_event_locked(d->declaration.key, Sample::Kind::Put, after);
    }
    peer.decls[d->declaration.id] = std::move(d->declaration);
  } else if (auto* u = std::get_if<Undeclare>(&record)) {
    auto it = peer.decls.find(u->id);
    if (it != peer.decls.end()) {
      if (it->second.kind == DeclarationKind::Token) {
        token_event_locked(it->second.key, Sample::Kind::Delete, after);
      }
      peer.decls.erase(it);
    }
  } else if (auto* p = std::get_if<Put>(&record)) {
    lock.unlock();
    // The link's record gets the strings of a sample given back, storage and all.
    deliver_put(p->key, [p](Sample& sample) {
      sample.key.swap(p->key);
      sample.payload.swap(p->payload);
    });
    return;
  } else if (auto* q = std::get_if<Query>(&record)) {
    const std::uint64_t qid = q->query_id;
    std::weak_ptr<SessionImpl> self = weak_from_this();
    auto sink = [self, link_no, qid](const Record& r) {
      auto s = self.lock();
      if (!s) return;
      if (const auto* rep = std::get_if<Reply>(&r)) {
        s->send_to(link_no, Reply{qid, rep->key, rep->payload});
      } else if (const auto* err = std::get_if<ErrorReply>(&r)) {
        s->send_to(link_no, ErrorReply{qid, err->payload});
      }
    };
    auto on_final = [self, link_no, qid] {
      if (auto s = self.lock()) s->send_to(link_no, Final{qid});
    };
    run_local_queryables(q->key, q->parameters, q->payload, sink, on_final, after);
  } else if (auto* r = std::get_if<Reply>(&record)) {
    auto it = pending_.find(r->query_id);
    if (it != pending_.end() && it->second.awaiting_peers.count(link_no)) {
      after.push_back([f = it->second.on_reply, key = r->key, payload = r->payload] {
        (*f)(QueryReply{true, key, payload});
      });
    }
  } else if (auto* e = std::get_if<ErrorReply>(&record)) {
    auto it = pending_.find(e->query_id);
    if (it != pending_.end() && it->second.awaiting_peers.count(link_no)) {
      after.push_back([f = it->second.on_reply, payload = e->payload] {
        (*f)(QueryReply{false, "", payload});
      });
    }
  } else if (auto* f = std::get_if<Final>(&record)) {
    auto it = pending_.find(f->query_id);
    if (it != pending_.end()) {
      it->second.awaiting_peers.erase(link_no);
      finish_query_if_done_locked(f->query_id, after);
    }
  }
  auto changes = matching_changes_locked();
  after.insert(after.end(), changes.begin(), changes.end());
  lock.unlock();
  run_on_io(std::move(after));
}

void SessionImpl::on_link_down(std::uint64_t link_no) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(link_no);
    if (it == peers_.end()) return;
    for (const auto& [id, d] : it->second.decls) {
      if (d.kind == DeclarationKind::Token) token_event_locked(d.key, Sample::Kind::Delete, after);
    }
    peers_.erase(it);
    std::vector<std::uint64_t> qids;
    for (auto& [qid, q] : pending_) {
      if (q.awaiting_peers.erase(link_no)) qids.push_back(qid);
    }
    for (auto qid : qids) finish_query_if_done_locked(qid, after);
    auto changes = matching_changes_locked();
    after.insert(after.end(), changes.begin(), changes.end());
    cv_.notify_all();
  }
  run_on_io(std::move(after));
}

Result<void, std::string> SessionImpl::listen_at(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(fmt::format("socket path {} is too long", path));
  }
  // A socket file that nobody answers on is left over from a process that died.
  {
    UnixSocket probe(io());
    std::error_code ec;
    probe.connect(UnixEndpoint(path), ec);
    if (!ec) return fail(fmt::format("listen on {} failed: address in use", path));
    if (ec == asio::error::connection_refused) ::unlink(path.c_str());
  }
  auto acceptor = std::make_unique<UnixAcceptor>(io());
  std::error_code ec;
  acceptor->open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor->bind(UnixEndpoint(path), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {} failed: {}", path, ec.message()));
  socket_files_.push_back(path);
  note_own_socket_file(path);
  locators_.push_back("unix/" + path.substr(path.rfind('/') + 1));
  auto* raw = acceptor.get();
  acceptors_.push_back(std::move(acceptor));
  std::weak_ptr<SessionImpl> self = weak_from_this();
  asio::post(io(), [self, raw] { accept_next(self, raw); });
  return {};
}

Result<void, std::string> SessionImpl::listen_tcp(std::uint16_t port) {
  const std::string endpoint = tcp_locator(port);
  auto acceptor = std::make_unique<Tcp::acceptor>(io());
  const Tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {} failed: {}", endpoint, ec.message()));
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(fmt::format("listen on {} failed: {}", endpoint, ec.message()));
  locators_.push_back(tcp_locator(bound.port()));
  auto* raw = acceptor.get();
  tcp_acceptors_.push_back(std::move(acceptor));
  std::weak_ptr<SessionImpl> self = weak_from_this();
  asio::post(io(), [self, raw] { accept_next_tcp(self, raw); });
  return {};
}

namespace {

/// Whether the session behind `self` is still open; its acceptors are destroyed on the I/O
/// thread after it closed.
bool still_open(const std::shared_ptr<SessionImpl>& s) {
  std::lock_guard lock(s->mu_);
  return !s->closed_;
}

}  // namespace

void SessionImpl::accept_next(std::weak_ptr<SessionImpl> self, UnixAcceptor* acceptor) {
  acceptor->async_accept([self, acceptor](std::error_code ec, UnixSocket socket) {
    if (ec == asio::error::operation_aborted) return;
    auto s = self.lock();
    if (!s || !still_open(s)) return;
    if (!ec) {
      std::error_code local_ec;
      if (admit_peer(socket, acceptor->local_endpoint(local_ec).path())) {
        s->attach(Socket(std::move(socket)));
      } else {
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    accept_next(self, acceptor);
  });
}

void SessionImpl::accept_next_tcp(std::weak_ptr<SessionImpl> self, Tcp::acceptor* acceptor) {
  acceptor->async_accept([self, acceptor](std::error_code ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    auto s = self.lock();
    if (!s || !still_open(s)) return;
    if (!ec) {
      std::error_code local_ec;
      const auto at = acceptor->local_endpoint(local_ec);
      // The connecting socket is connected before this end exists: nothing to wait for.
      if (admit_peer(socket, tcp_locator(at.port()), std::chrono::milliseconds(0))) {
        socket.set_option(Tcp::no_delay(true), local_ec);
        s->attach(Socket(std::move(socket)));
      } else {
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    accept_next_tcp(self, acceptor);
  });
}

Result<void, std::string> SessionImpl::connect_to(const std::string& path, bool* refused) {
  UnixSocket socket(io());
  std::error_code ec;
  socket.connect(UnixEndpoint(path), ec);
  if (refused != nullptr) *refused = ec == asio::error::connection_refused;
  if (ec) return fail(ec.message());
  if (!admit_peer(socket, path)) return fail(std::string("peer belongs to another user"));
  attach(Socket(std::move(socket)));
  return {};
}

Result<void, std::string> SessionImpl::connect_tcp(std::uint16_t port) {
  Tcp::socket socket(io());
  std::error_code ec;
  socket.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return fail(ec.message());
  if (!admit_peer(socket, tcp_locator(port), kTcpPeerSettle)) {
    return fail(std::string("peer belongs to another user or cannot be identified"));
  }
  socket.set_option(Tcp::no_delay(true), ec);
  attach(Socket(std::move(socket)));
  return {};
}

namespace {

/// Holds the group's join lock: while one session lists the group and connects to it, no
/// other session of the group starts listening, so each pair connects exactly once.
class JoinLock {
 public:
  explicit JoinLock(const std::string& folder) {
    fd_ = ::open((folder + "/.join").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~JoinLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::vector<std::string> mesh_sockets(const std::string& folder, const std::string& own) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > std::strlen(kMeshSuffix) && name.ends_with(kMeshSuffix) && name != own) {
      out.push_back(folder + "/" + name);
    }
  }
  ::closedir(dir);
  return out;
}

/// The port of a "tcp/127.0.0.1:<port>" endpoint, the one network form this layer serves;
/// none for any other text.
std::optional<std::uint16_t> loopback_tcp_port(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "tcp/127.0.0.1:";
  if (!endpoint.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = endpoint.substr(kPrefix.size());
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

/// Whether a "tcp/<host>:<port>" endpoint names every interface of the host rather than one
/// address.
bool names_every_interface(std::string_view endpoint) {
  if (!endpoint.starts_with("tcp/")) return false;
  const std::string_view address = endpoint.substr(4);
  const std::string_view host = address.substr(0, address.rfind(':'));
  return host == "0.0.0.0" || host == "[::]";
}

}  // namespace

Result<void, std::string> SessionImpl::start(const Config& config,
                                             std::chrono::milliseconds timeout) {
  auto folder = group_folder(config.scouting_address());
  if (!folder) return fail(folder.error());
  folder_ = *folder;
  const bool scouting = config.multicast_scouting();
  bool mesh_listen = scouting;
  std::vector<std::string> named;
  std::vector<std::uint16_t> tcp_ports;
  for (const std::string& ep : config.listen_endpoints()) {
    if (ep.starts_with("unix/")) {
      named.push_back(folder_ + "/" + ep.substr(5));
    } else if (auto port = loopback_tcp_port(ep)) {
      tcp_ports.push_back(*port);
    } else if (names_every_interface(ep)) {
      // Every interface would be a network listener; this layer serves on its Unix socket.
      mesh_listen = true;
    } else {
      // Any other address, loopback or not: no socket is bound to it.
      return fail(fmt::format("listen on {} failed: unreachable", ep));
    }
  }
  for (const std::string& path : named) {
    if (auto r = listen_at(path); !r) return r;
  }
  for (const std::uint16_t port : tcp_ports) {
    if (auto r = listen_tcp(port); !r) return r;
  }
  {
    JoinLock lock(folder_);
    if (!lock.held()) return fail(fmt::format("cannot lock the group folder {}", folder_));
    const std::string own = id_ + kMeshSuffix;
    if (scouting) {
      for (const std::string& path : mesh_sockets(folder_, own)) {
        bool refused = false;
        // Nobody answers: a session that died without removing its socket.
        if (!connect_to(path, &refused) && refused) ::unlink(path.c_str());
      }
    }
    if (mesh_listen) {
      if (auto r = listen_at(folder_ + "/" + own); !r) return r;
    }
  }
  for (const std::string& ep : config.connect_endpoints()) {
    if (ep.starts_with("unix/")) {
      if (auto r = connect_to(folder_ + "/" + ep.substr(5)); !r) {
        return fail(fmt::format("unable to connect to {}: {}", ep, r.error()));
      }
    } else if (auto port = loopback_tcp_port(ep); port && *port != 0) {
      if (auto r = connect_tcp(*port); !r) {
        return fail(fmt::format("unable to connect to {}: {}", ep, r.error()));
      }
    } else {
      return fail(fmt::format("unable to connect to {}: unreachable", ep));
    }
  }
  std::unique_lock lock(mu_);
  const bool ok = cv_.wait_for(lock, timeout, [&] {
    for (const auto& [no, peer] : peers_) {
      if (!peer.ready) return false;
    }
    return true;
  });
  if (!ok) return fail(std::string(kOpenTimedOut));
  return {};
}

namespace {
// Asks every link for one thing (`ask(link, done)`; `done` runs on the I/O thread) and, off that
// thread, waits at most `limit` until each has answered.
template <class Ask>
void ask_each_link(const std::vector<std::shared_ptr<Link>>& links, std::chrono::milliseconds limit,
                   Ask ask) {
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->open = links.size();
  for (const auto& l : links) {
    ask(*l, [waiting] {
      std::lock_guard lock(waiting->mu);
      --waiting->open;
      waiting->cv.notify_all();
    });
  }
  if (t_on_io_thread) return;
  std::unique_lock lock(waiting->mu);
  waiting->cv.wait_for(lock, limit, [&] { return waiting->open == 0; });
}
}  // namespace

void SessionImpl::flush(std::chrono::milliseconds limit) {
  if (t_on_io_thread) return;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    for (auto& [no, peer] : peers_) links.push_back(peer.link);
  }
  ask_each_link(links, limit,
                [](Link& l, std::function<void()> done) { l.when_drained(std::move(done)); });
}

void SessionImpl::close() {
  std::vector<std::function<void()>> after;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [no, peer] : peers_) links.push_back(peer.link);
    peers_.clear();
    for (auto& [qid, q] : pending_) {
      drop_timer_on_io(std::move(q.timer));
      after.push_back([done = q.on_done] { (*done)(); });
    }
    pending_.clear();
    local_.clear();
    ++local_version_;
  }
  // What was sent before the close still reaches the peers (a last status before the process
  // ends): the close waits, within a limit, until every link has written its queue.
  ask_each_link(links, kCloseFlushLimit,
                [](Link& l, std::function<void()> done) { l.shutdown(std::move(done)); });
  for (auto& path : socket_files_) remove_own_socket_file(path);
  // The acceptors go on the I/O thread, where their pending accepts run.
  struct Acceptors {
    std::vector<std::unique_ptr<UnixAcceptor>> unix_sockets;
    std::vector<std::unique_ptr<Tcp::acceptor>> tcp;
  };
  auto doomed = std::make_shared<Acceptors>();
  doomed->unix_sockets.swap(acceptors_);
  doomed->tcp.swap(tcp_acceptors_);
  asio::post(io(), [doomed]() mutable { doomed.reset(); });
  run_on_io(std::move(after));
}

}  // namespace detail

using detail::SessionImpl;

Declared& Declared::operator=(Declared&& o) noexcept {
  if (this != &o) {
    undeclare();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Declared::undeclare() {
  if (id_ == 0) return;
  if (auto o = owner_.lock()) o->undeclare(id_);
  id_ = 0;
}

Result<std::string, std::string> group_folder(std::string_view scouting_address) {
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    base = std::string(xdg) + "/ovix-zenoh";
  } else {
    base = fmt::format("/tmp/ovix-zenoh-{}", ::geteuid());
  }
  if (auto r = detail::ensure_private_dir(base); !r) return fail(r.error());
  std::string group;
  for (char c : scouting_address) {
    const bool keep = base::is_ascii_alnum(c) || c == '.' || c == '-';
    group.push_back(keep ? c : '_');
  }
  if (group.empty() || group == "." || group == "..") group = "default";
  const std::string folder = base + "/" + group;
  if (auto r = detail::ensure_private_dir(folder); !r) return fail(r.error());
  return folder;
}

void remove_socket_files_at_exit() noexcept {
  detail::OwnSocketFiles& files = detail::own_socket_files();
  std::lock_guard lock(files.mu);
  for (const std::string& path : files.paths) ::unlink(path.c_str());
  files.paths.clear();
}

Result<std::shared_ptr<Session>, std::string> Session::open(const Config& config,
                                                            std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<SessionImpl>();
  if (auto r = impl->start(config, timeout); !r) {
    impl->close();
    return fail(r.error());
  }
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

Session::~Session() { impl_->close(); }

const std::string& Session::id() const { return impl_->id_; }

const std::vector<std::string>& Session::locators() const { return impl_->locators_; }

void Session::flush(std::chrono::milliseconds limit) { impl_->flush(limit); }

void Session::close() { impl_->close(); }

namespace {
Result<void, std::string> check_key(std::string_view key) { return validate_key_expr(key); }
}  // namespace

Result<void, std::string> Session::put(std::string_view key, std::string_view payload) {
  if (auto r = check_key(key); !r) return r;
  return impl_->publish(std::string(key), std::string(payload));
}

Result<Declared, std::string> Session::declare_subscriber(std::string_view key,
                                                          SampleHandler handler) {
  if (auto r = check_key(key); !r) return fail(r.error());
  detail::LocalDecl d{DeclarationKind::Subscriber, std::string(key)};
  d.sample = std::make_shared<SampleHandler>(std::move(handler));
  return Declared(impl_, impl_->declare_local(std::move(d)));
}

Result<Publisher, std::string> Session::declare_publisher(std::string_view key,
                                                          std::function<void(bool)> on_matching) {
  if (auto r = check_key(key); !r) return fail(r.error());
  // The publisher's matching state is a local-only declaration; peers never see it.
  detail::LocalDecl d{DeclarationKind::Subscriber, std::string(key)};
  d.shared = false;
  d.matching = std::make_shared<std::function<void(bool)>>(on_matching ? std::move(on_matching)
                                                                       : [](bool) {});
  d.sample = std::make_shared<SampleHandler>([](const Sample&) {});
  Declared declared(impl_, impl_->declare_local(std::move(d)));
  return Publisher(impl_, std::string(key), std::move(declared));
}

Result<void, std::string> Publisher::put(std::string_view payload) const {
  auto owner = owner_.lock();
  if (!owner) return fail(std::string("session closed"));
  return owner->publish(key_, std::string(payload));
}

bool Publisher::matching() const {
  auto owner = owner_.lock();
  if (!owner) return false;
  std::lock_guard lock(owner->mu_);
  return owner->matches_subscriber_locked(key_);
}

Result<Declared, std::string> Session::declare_queryable(std::string_view key,
                                                         QueryHandler handler) {
  if (auto r = check_key(key); !r) return fail(r.error());
  detail::LocalDecl d{DeclarationKind::Queryable, std::string(key)};
  d.query = std::make_shared<QueryHandler>(std::move(handler));
  return Declared(impl_, impl_->declare_local(std::move(d)));
}

Result<void, std::string> Session::get(std::string_view key, std::string_view parameters,
                                       std::optional<std::string> payload,
                                       std::chrono::milliseconds timeout, ReplyHandler on_reply,
                                       DoneHandler on_done) {
  if (auto r = check_key(key); !r) return r;
  auto& s = *impl_;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(s.mu_);
    if (s.closed_) return fail(std::string("session closed"));
    const std::uint64_t qid = s.next_id_++;
    detail::PendingQuery q;
    q.on_reply = std::make_shared<ReplyHandler>(std::move(on_reply));
    q.on_done = std::make_shared<DoneHandler>(std::move(on_done));
    const std::string k(key);
    const std::string params(parameters);
    const std::string bytes = encode_record(Query{qid, k, params, payload});
    for (auto& [no, peer] : s.peers_) {
      for (const auto& [id, d] : peer.decls) {
        if (d.kind == DeclarationKind::Queryable && key_exprs_intersect(d.key, k)) {
          q.awaiting_peers.insert(no);
          peer.link->send(bytes);
          break;
        }
      }
    }
    q.local_outstanding = 1;
    q.timer = std::make_shared<asio::steady_timer>(detail::io(), timeout);
    std::weak_ptr<SessionImpl> self = impl_;
    q.timer->async_wait([self, qid](std::error_code ec) {
      if (ec) return;
      auto s = self.lock();
      if (!s) return;
      std::vector<std::function<void()>> late;
      {
        std::lock_guard lock(s->mu_);
        auto it = s->pending_.find(qid);
        if (it == s->pending_.end()) return;
        late.push_back([f = it->second.on_reply, done = it->second.on_done] {
          (*f)(QueryReply{false, "", "Timeout"});
          (*done)();
        });
        s->pending_.erase(it);
      }
      for (auto& w : late) w();
    });
    auto reply_f = q.on_reply;
    s.pending_.emplace(qid, std::move(q));
    auto sink = [self, qid, reply_f](const Record& r) {
      auto s = self.lock();
      if (!s) return;
      std::lock_guard lock(s->mu_);
      if (!s->pending_.count(qid)) return;  // ended: late replies are dropped
      QueryReply out;
      if (const auto* rep = std::get_if<Reply>(&r)) {
        out = {true, rep->key, rep->payload};
      } else if (const auto* err = std::get_if<ErrorReply>(&r)) {
        out = {false, "", err->payload};
      }
      asio::post(detail::io(), [reply_f, out] { (*reply_f)(out); });
    };
    auto on_final = [self, qid] {
      auto s = self.lock();
      if (!s) return;
      std::vector<std::function<void()>> done;
      {
        std::lock_guard lock(s->mu_);
        auto it = s->pending_.find(qid);
        if (it == s->pending_.end()) return;
        it->second.local_outstanding -= 1;
        s->finish_query_if_done_locked(qid, done);
      }
      detail::run_on_io(std::move(done));
    };
    s.run_local_queryables(k, params, payload, sink, on_final, after);
  }
  detail::run_on_io(std::move(after));
  return {};
}

Result<Declared, std::string> Session::declare_token(std::string_view key) {
  if (auto r = check_key(key); !r) return fail(r.error());
  detail::LocalDecl d{DeclarationKind::Token, std::string(key)};
  return Declared(impl_, impl_->declare_local(std::move(d)));
}

Result<std::vector<std::string>, std::string> Session::liveliness_get(std::string_view key) {
  if (auto r = check_key(key); !r) return fail(r.error());
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mu_);
  if (impl_->closed_) return fail(std::string("session closed"));
  for (const auto& [id, d] : impl_->local_) {
    if (d.kind == DeclarationKind::Token && key_exprs_intersect(d.key, key)) out.push_back(d.key);
  }
  for (const auto& [no, peer] : impl_->peers_) {
    for (const auto& [id, d] : peer.decls) {
      if (d.kind == DeclarationKind::Token && key_exprs_intersect(d.key, key)) out.push_back(d.key);
    }
  }
  return out;
}

Result<Declared, std::string> Session::declare_liveliness_subscriber(std::string_view key,
                                                                     SampleHandler handler,
                                                                     bool history) {
  if (auto r = check_key(key); !r) return fail(r.error());
  auto f = std::make_shared<SampleHandler>(std::move(handler));
  std::vector<std::function<void()>> first;
  std::uint64_t id = 0;
  {
    // History and the declaration are taken under one lock, so no token event falls between.
    std::lock_guard lock(impl_->mu_);
    if (history) {
      auto add = [&](const std::string& k) {
        if (key_exprs_intersect(k, key)) {
          first.push_back([w = std::weak_ptr(f), k] {
            if (auto h = w.lock()) (*h)(Sample{k, "", Sample::Kind::Put});
          });
        }
      };
      for (const auto& [i, d] : impl_->local_) {
        if (d.kind == DeclarationKind::Token) add(d.key);
      }
      for (const auto& [no, peer] : impl_->peers_) {
        for (const auto& [i, d] : peer.decls) {
          if (d.kind == DeclarationKind::Token) add(d.key);
        }
      }
    }
    id = impl_->next_id_++;
    detail::LocalDecl d{DeclarationKind::LivelinessSubscriber, std::string(key)};
    d.sample = f;
    impl_->local_.emplace(id, std::move(d));
    ++impl_->local_version_;
    impl_->broadcast_locked(Declare{{DeclarationKind::LivelinessSubscriber, id, std::string(key)}});
    // Posted under the lock, so the history comes before any later event.
    detail::run_on_io(std::move(first));
  }
  return Declared(impl_, id);
}

}  // namespace ovix::zenoh
