#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "client/join.hpp"
#include "client/message/command.hpp"
#include "client/message/config.hpp"

namespace ovix::client {

class RequestWaiters;
class Transport;

/// Starts the message actor of one connection on `executor` (a strand is made over it): the
/// one task that owns the transport's receiving side, matches replies to requests by their
/// sequence number, retransmits and times out requests, reassembles stream data and hands
/// whole messages to the stream subscribers. It stops on `Shutdown`, when every command
/// sender is gone, or on a receive error; stopping fails every pending request. The handle
/// finishes once the actor has released the transport. `waiters` holds the connection's
/// blocking requests: the actor completes them from its receive loop, retransmits and ends them
/// from its sweep, sends those handed to it by `SendWaiting`, and closes the table when it ends.
/// Counts one time-out of a request of the link in `stats` and logs it at error level under
/// the actor's target ("Request timeout after {}: session_id={}, seq={} - Please check: ...");
/// `elapsed` runs from its first send.
void record_request_timeout(MessageStats& stats, std::chrono::steady_clock::duration elapsed,
                            std::uint32_t session_id, std::uint32_t seq);

JoinHandle spawn_message_actor(asio::any_io_executor executor, CommandReceiver commands,
                               std::unique_ptr<Transport> transport, MessageConfig config,
                               std::shared_ptr<MessageStats> stats,
                               std::shared_ptr<RequestWaiters> waiters);

}  // namespace ovix::client
