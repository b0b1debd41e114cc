#pragma once

// The sharing hooks' parts that their tests reach.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/channel/cancellation.hpp"
#include "base/channel/oneshot.hpp"
#include "base/result.hpp"

namespace ovix::sdk::internal {

/// Hands the node-token task's reply on to `report`, once, from a task of its own on
/// `executor`: the token, or none when the task ended without one or `stop` came first. The
/// task races the reply against the stop on a strand of its own, so that `executor` may have
/// several workers.
void spawn_reply_handoff(const asio::any_io_executor& executor,
                         base::channel::OneshotReceiver<Result<std::uint32_t, std::string>> replies,
                         std::function<void(std::optional<std::uint32_t>)> report,
                         base::channel::CancellationToken stop);

}  // namespace ovix::sdk::internal
