#pragma once

// The socket of a UDP link, shared by the link's receive loop and the threads of its
// requesters, the role that says which of them takes datagrams out of it, and the loop's
// watch of it, which a requester's thread switches off while it holds that role.

#include <sys/types.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "client/error.hpp"

namespace ovix::client {

/// A bound, connected, non-blocking UDP descriptor, closed when the last holder lets go.
///
/// Datagrams are taken out of the socket by one party at a time, the holder of its reader
/// role: the receive loop, or a requester's thread (the thread of a request waiting for its
/// reply). The loop does not wait on the socket itself but on its watch: an epoll set that
/// holds the socket and is registered with the loop's runtime in its stead. A requester's
/// thread that takes the role switches the watch off, so that the datagrams it takes wake
/// neither the loop nor the loop's runtime, and takes only replies for itself: the first
/// datagram that is the loop's (stream data, a reply nobody waits for, anything undecodable)
/// ends its turn. It gives the role back with that datagram, which the loop's next receive
/// hands over before anything still in the socket, so that the loop sees its datagrams in
/// the order they came; the watch is readable then, and while the socket has a datagram.
class DatagramSocket {
 public:
  /// The longest datagram kept for the loop (a whole frame of every link fits).
  static constexpr std::size_t kMaxKept = 1500;
  /// The most datagrams kept for the loop at once (a reader takes at most this many out of
  /// the socket in one receive).
  static constexpr std::size_t kMostKept = 8;

  /// Takes `fd` (bound, connected, non-blocking) and sets up its watch, switched on, with the
  /// role the loop's. Failures are `Io`; `fd` is closed then.
  static Result<std::shared_ptr<DatagramSocket>, TransportError> adopt(int fd);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  int native_handle() const noexcept { return fd_; }
  /// The watch's descriptor: readable while the loop holds the role and a datagram (or an
  /// error) waits for it.
  int loop_watch() const noexcept { return watch_fd_; }
  /// The address the socket is bound to (unspecified when the system does not say).
  asio::ip::udp::endpoint local_endpoint() const;

  /// Sends one datagram without waiting (any thread; each goes out whole): 0 once it is
  /// sent, else the `errno` of the send (`EAGAIN`: the send buffer is full). A refusal left
  /// pending by an earlier datagram's ICMP error is reported by the next send, which then did
  /// not go out: it is sent again. Senders beside it may each draw such a refusal in turn;
  /// after `kMostRefusals` in a row the datagram counts as sent and lost, as to a device that
  /// does not answer: the device's port refuses datagrams, this one would have been refused
  /// as well, and its request ends at its time-out instead of with an error of another's send.
  int send_now(std::span<const std::uint8_t> bytes) const noexcept;
  static constexpr int kMostRefusals = 4;

  // ---- a requester's thread ----
  /// Takes the reader role from the loop: false while the loop is receiving, while a
  /// datagram kept for it waits, or while another thread holds the role. The watch is off
  /// once this returns true.
  bool take_read_role() noexcept;
  /// Gives the role, held by the calling thread, back to the loop (the watch on), with
  /// `kept`: the datagrams it took out that are the loop's, in the order they came (the
  /// first `kMostKept`, of `kMaxKept` bytes at most each).
  void give_read_role_back(std::span<const std::span<const std::uint8_t>> kept = {}) noexcept;

  // ---- the receive loop ----
  /// Takes the next datagram for the loop into `buffer`: those kept for it first, else
  /// one from the socket (as `recv` would: its size, or -1 with `errno`). -1 with `EBUSY`
  /// while a requester's thread holds the role: the loop waits for its watch then, which
  /// comes on when the role comes back.
  ssize_t receive_for_loop(std::span<std::uint8_t> buffer) noexcept;

 private:
  DatagramSocket(int fd, int watch_fd, int kept_fd)
      : fd_(fd), watch_fd_(watch_fd), kept_fd_(kept_fd) {}
  void watch_socket(bool on) noexcept;

  // The role: who takes datagrams out of the socket, and whether one is kept for the loop.
  static constexpr std::uint32_t kLoop = 0;           ///< the loop may receive
  static constexpr std::uint32_t kLoopReceiving = 1;  ///< the loop is in a receive
  static constexpr std::uint32_t kRequester = 2;      ///< a requester's thread holds it
  static constexpr std::uint32_t kHolder = 3;         ///< the bits above
  static constexpr std::uint32_t kKept = 4;           ///< `kept_` holds datagrams for the loop
  std::atomic<std::uint32_t> role_{kLoop};

  int fd_;
  int watch_fd_;
  int kept_fd_;  ///< an eventfd in the watch's set: readable while datagrams are kept
  // Written by the requester that gives the role back, read by the loop after it.
  std::size_t kept_count_ = 0;
  std::size_t kept_next_ = 0;  ///< the next one the loop takes
  std::array<std::size_t, kMostKept> kept_sizes_{};
  std::array<std::array<std::uint8_t, kMaxKept>, kMostKept> kept_{};
};

}  // namespace ovix::client
