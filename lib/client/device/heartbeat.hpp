#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/channel/cancellation.hpp"
#include "client/device/connection.hpp"

namespace ovix::client {

/// The heartbeat task of one session: a HEARTBEAT every interval; `missed_heartbeat_limit`
/// failures in a row, or a reply saying the session is gone, end the session, call the
/// notifier and stop the message layer. Ends when `stop` is cancelled. Spawn it on a strand:
/// its time-outs cancel requests through slots that are not thread-safe.
asio::awaitable<void> heartbeat_task(MessageManager messages, std::shared_ptr<ConnectionCore> core,
                                     std::uint32_t session_id, std::uint16_t interval_ms,
                                     base::channel::CancellationToken stop);

/// The automatic time-sync task: one exchange every `interval` while a session exists.
asio::awaitable<void> auto_time_sync_task(MessageManager messages,
                                          std::shared_ptr<ConnectionCore> core,
                                          std::chrono::milliseconds interval,
                                          base::channel::CancellationToken stop);

}  // namespace ovix::client
