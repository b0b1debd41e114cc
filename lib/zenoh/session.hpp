#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zenoh/config.hpp"

namespace ovix::zenoh {

/// The error text of an open whose peers did not all answer within the time-out.
inline constexpr std::string_view kOpenTimedOut =
    "timed out exchanging declarations with the peers";

/// Version text of this session layer, carried in every hello.
inline constexpr std::string_view kVersion = "ovix-zenoh 0.1.0";

namespace detail {
class SessionImpl;
}

/// What a subscriber receives: a put on a key, or (liveliness only) a token that went away.
struct Sample {
  enum class Kind : std::uint8_t { Put, Delete };
  std::string key;
  std::string payload;
  Kind kind = Kind::Put;
};

/// One answer to a query: a reply (key and payload) or an error reply (payload only).
struct QueryReply {
  bool ok = true;
  std::string key;
  std::string payload;
};

/// A query handed to a queryable. Replies may be sent from any thread for as long as the
/// object lives; the final mark goes to the querier when the last copy is dropped.
class IncomingQuery {
 public:
  virtual ~IncomingQuery() = default;
  virtual const std::string& key() const = 0;
  virtual const std::string& parameters() const = 0;
  virtual const std::optional<std::string>& payload() const = 0;
  virtual void reply(std::string_view key, std::string_view payload) = 0;
  virtual void reply_error(std::string_view payload) = 0;
};

/// A declaration that lasts as long as this object (or until `undeclare`).
class Declared {
 public:
  Declared() = default;
  Declared(std::weak_ptr<detail::SessionImpl> owner, std::uint64_t id)
      : owner_(std::move(owner)), id_(id) {}
  ~Declared() { undeclare(); }
  Declared(Declared&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) { o.id_ = 0; }
  Declared& operator=(Declared&& o) noexcept;
  Declared(const Declared&) = delete;
  Declared& operator=(const Declared&) = delete;

  void undeclare();
  bool declared() const { return id_ != 0; }

 private:
  std::weak_ptr<detail::SessionImpl> owner_;
  std::uint64_t id_ = 0;
};

/// A publisher: puts on one key and knows whether any subscriber (of this or another
/// session) matches it.
class Publisher {
 public:
  Publisher() = default;
  Publisher(std::weak_ptr<detail::SessionImpl> owner, std::string key, Declared declared)
      : owner_(std::move(owner)), key_(std::move(key)), declared_(std::move(declared)) {}

  Result<void, std::string> put(std::string_view payload) const;
  /// Whether a subscriber matches the publisher's key now.
  bool matching() const;
  const std::string& key() const { return key_; }

 private:
  std::weak_ptr<detail::SessionImpl> owner_;
  std::string key_;
  Declared declared_;  // the matching listener, if any
};

using SampleHandler = std::function<void(const Sample&)>;
using QueryHandler = std::function<void(std::shared_ptr<IncomingQuery>)>;
using ReplyHandler = std::function<void(const QueryReply&)>;
using DoneHandler = std::function<void()>;

/// One session of this host-local layer. Sessions of the same user and scouting group find
/// each other through Unix sockets in a 0700 folder of that user, or through explicit
/// "tcp/127.0.0.1:<port>" endpoints; peers of another user are refused, and nothing listens
/// on or connects to any other network address. Callbacks run on the layer's one I/O thread
/// and must not block.
class Session {
 public:
  /// Opens a session; returns once the hello and declaration snapshots of every peer found are
  /// exchanged (or `timeout` passed), so the peers' tokens are known at once. Blocks; not to be
  /// called from a callback of this layer.
  static Result<std::shared_ptr<Session>, std::string> open(
      const Config& config, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  ~Session();

  const std::string& id() const;
  std::string_view version() const { return kVersion; }
  /// The endpoints this session listens on, in the form a peer connects to: "unix/<name>"
  /// (inside the group folder) and "tcp/127.0.0.1:<port>" with the port the system chose for
  /// a listen endpoint of port 0.
  const std::vector<std::string>& locators() const;

  Result<void, std::string> put(std::string_view key, std::string_view payload);
  Result<Declared, std::string> declare_subscriber(std::string_view key, SampleHandler handler);
  /// A publisher on `key`; `on_matching` (optional) hears every change of its matching status.
  Result<Publisher, std::string> declare_publisher(std::string_view key,
                                                   std::function<void(bool)> on_matching = {});
  Result<Declared, std::string> declare_queryable(std::string_view key, QueryHandler handler);
  /// Sends a query to every matching queryable. Replies arrive through `on_reply`; `on_done`
  /// runs once after the last final mark, at once when nothing matches, or after one error
  /// reply "Timeout" when `timeout` passes first.
  Result<void, std::string> get(std::string_view key, std::string_view parameters,
                                std::optional<std::string> payload,
                                std::chrono::milliseconds timeout, ReplyHandler on_reply,
                                DoneHandler on_done);

  Result<Declared, std::string> declare_token(std::string_view key);
  /// The keys of every live token (this session's and its peers') that match `key`, from
  /// local state; never times out.
  Result<std::vector<std::string>, std::string> liveliness_get(std::string_view key);
  /// Hears tokens that appear (Put) and go away (Delete); with `history` the tokens alive now
  /// come first.
  Result<Declared, std::string> declare_liveliness_subscriber(std::string_view key,
                                                              SampleHandler handler, bool history);

  /// Waits, at most `limit`, until every peer link has written out its queue (so every record
  /// sent so far), so that a last put before the process ends is not lost with it. Returns at once
  /// on the session's I/O thread (which does the writing).
  void flush(std::chrono::milliseconds limit);

  /// Leaves the group: peers see this session's tokens go away. Idempotent.
  void close();

 private:
  explicit Session(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::SessionImpl> impl_;
};

/// The folder of a scouting group: $XDG_RUNTIME_DIR/ovix-zenoh/<group> when XDG_RUNTIME_DIR is
/// an absolute path, else /tmp/ovix-zenoh-<uid>/<group>, where <group> is the scouting address
/// with every character other than letters, digits, '.' and '-' replaced by '_'. Created 0700;
/// refused when it is a link, is owned by another user or is open to others.
Result<std::string, std::string> group_folder(std::string_view scouting_address);

/// Removes the socket file of every session of this process that is still open, so that a
/// process which ends without closing its sessions (its threads are not joined, nothing is
/// destroyed) leaves none behind. For the end of the process: the sessions stay open, but no
/// peer finds them any more. Sockets of a process that was killed are removed by the next
/// session of the group that scouts (nobody answers on them).
void remove_socket_files_at_exit() noexcept;

}  // namespace ovix::zenoh
