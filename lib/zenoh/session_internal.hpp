#pragma once

// The inside of a session, shared by the files that implement it: the session's state
// (`SessionImpl`, guarded by its one mutex), its peers and the links that carry records to
// them, all served by the process's one I/O thread. Included by the session layer's sources
// only.
//
// session_link.cpp: the I/O thread and the links (records in and out of one socket).
// session_connect.cpp: the group folder, listening, accepting and connecting, and the start.
// session_query.cpp: queries, local and remote, and their replies.
// session.cpp: declarations, puts, tokens, the close, and the public API around them.

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/recycler.hpp"
#include "base/result.hpp"
#include "zenoh/config.hpp"
#include "zenoh/key_expr.hpp"
#include "zenoh/record.hpp"
#include "zenoh/session.hpp"

namespace ovix::zenoh::detail {

/// A link's socket: a Unix stream socket or a loopback TCP one, carrying the same records.
using Socket = asio::generic::stream_protocol::socket;
using UnixSocket = asio::local::stream_protocol::socket;
using UnixEndpoint = asio::local::stream_protocol::endpoint;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
using Tcp = asio::ip::tcp;

/// The context of the process's one I/O thread, started on first use.
asio::io_context& io();
/// Whether the caller runs on that thread (whose waits would wait for themselves).
bool on_io_thread();
/// Runs `work` on the I/O thread, in order, outside any lock the caller holds.
void run_on_io(std::vector<std::function<void()>> work);
/// Cancels and releases a query's timer on the I/O thread, where it is armed.
void drop_timer_on_io(std::shared_ptr<asio::steady_timer> timer);

/// A fresh random session id: 16 hexadecimal digits.
std::string random_id();

inline Result<void, std::string> check_key(std::string_view key) { return validate_key_expr(key); }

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

}  // namespace ovix::zenoh::detail

template <>
struct ovix::base::RecycledBytes<ovix::zenoh::Sample> {
  static std::size_t of(const ovix::zenoh::Sample& s) noexcept {
    return s.key.capacity() + s.payload.capacity();
  }
};

namespace ovix::zenoh::detail {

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
  /// The part of `on_record` for a query, a reply, an error reply or a final mark from the
  /// peer on `link_no`. Called with mu_ held.
  void on_query_record_locked(std::uint64_t link_no, Record& record,
                              std::vector<std::function<void()>>& after);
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
  /// Part of the close, after the links: removes the session's socket files and hands its
  /// acceptors to the I/O thread to be destroyed there.
  void stop_listening();
  std::uint64_t declare_local(LocalDecl decl);
  void undeclare(std::uint64_t id);
};

/// One peer's connection: reads records off the socket and hands them to the owning session,
/// and writes the records queued for the peer, in order. Once attached, touched only on the I/O
/// thread but for the calls that post there (`send`, `when_drained`, `shutdown`).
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

  void send(std::string bytes);
  /// Writes every record queued now with one gathered write (up to `kWriteGather` of them):
  /// records sent in a burst reach the peer together, which then wakes once for them.
  void write_next();
  std::vector<asio::const_buffer> gather;  ///< the records of the write in flight
  void read_next();
  /// The unread bytes moved to the front, and room behind them for the rest of the record
  /// begun (or a buffer's worth); a buffer grown for a long record shrinks once it is empty.
  void make_room();
  /// Hands every whole record read so far to the session, in order; false once the link has
  /// failed (bytes that are no record drop the peer).
  bool take_records();
  void fail_link();
  /// `done` runs on the I/O thread once the link's queue, with what is queued now, has been
  /// written out (or the link is down); a link that keeps queueing holds it until its limit.
  void when_drained(std::function<void()> done);
  void drained();
  /// Sends what is queued, then closes; `done` runs (on the I/O thread) once the link is closed.
  void shutdown(std::function<void()> done = {});
  void close_now();
  void closed();
  std::function<void()> on_closed;
  std::vector<std::function<void()>> on_drained;
};

}  // namespace ovix::zenoh::detail
