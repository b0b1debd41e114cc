#pragma once

// The hub's forwarding tasks. Each passes the same shared message on, never copying or
// decoding it (only the statistics and a root decoder read a real stream's payloads), until a
// condition of its own ends it or the hub aborts it. The passing on is done by the thread that
// sends on the task's input, as it sends (the input relays): the task itself only waits on the
// hub's runtime for the end. A task that ends by itself calls its `on_end` there (the hub
// retires the subscription it fed); an aborted task does not.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel/error.hpp"
#include "sdk/feed_handover.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/hub_client.hpp"
#include "sdk/subscription_hub/hub_task.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk {

/// Called by a task that ends by itself.
using TaskEnd = std::function<void()>;

/// The derived-topic channels cut out of one root stream.
struct RootStreamFanout {
  std::mutex mutex;
  FanoutOutputs outputs;
};

/// Sets every registered derived channel's closed flag, drops its sender and empties the map.
void close_root_stream_fanout(RootStreamFanout& fanout);

/// One result of a raw stream: a message is counted (its leading sequence number, with
/// `stats`) and sent on `output` (no receiver is not an error); a lag is counted and logged;
/// anything else ends the stream. Returns false when the stream has ended.
bool forward_stream_message(base::channel::RecvResult<HubMessage> item, std::string_view device,
                            std::string_view path, HubSender& output, StreamStats* stats);

/// Copies a handler's output into a virtual subscription's channel until the handler's output
/// closes or the channel has no receiver left (checked at the start and after every result).
asio::awaitable<void> virtual_forward_task(std::string device, std::string topic,
                                           HubMessageReceiver input, HubSender output,
                                           TaskEnd on_end);

/// Starts `virtual_forward_task` for the topic of `device` on the hub runtime, which is built
/// on first use, and returns the task's handle.
HubTask spawn_on_hub_runtime(std::string_view device, std::string topic, HubMessageReceiver input,
                             HubSender output, TaskEnd on_end);

/// Moves one member's messages into a device-independent subscription's merged channel until
/// the member's channel closes or a send finds no receiver.
asio::awaitable<void> global_merge_forward_task(std::string topic, std::string device,
                                                HubMessageReceiver input, HubSender output);

/// Checks every `period` whether the merged channel still has a receiver; ends when not.
asio::awaitable<void> global_subscription_monitor_task(
    std::string topic, HubSender output,
    std::chrono::milliseconds period = std::chrono::seconds(1));

/// Forwards a raw device stream into a real subscription's channel and, with a root decoder,
/// into the derived channels of `fanout`. On the stream's end it sets `closed`, closes the
/// fanout and calls `on_end`; unless `held` (when given) answers true then: the device's link
/// is being replaced, and the task ends leaving the subscription open for the next link.
/// With `handover`, the stream feeds as the link of `turn` (see `FeedHandover`).
asio::awaitable<void> real_stream_forward_task(
    std::string device, std::string path, std::unique_ptr<HubRawStream> stream, HubSender output,
    std::shared_ptr<StreamStats> stats, ClosedFlag closed,
    std::unique_ptr<RootStreamDecoder> decoder, std::shared_ptr<RootStreamFanout> fanout,
    TaskEnd on_end, std::function<bool()> held = nullptr,
    std::shared_ptr<FeedHandover> handover = nullptr, std::uint64_t turn = 0);

}  // namespace ovix::sdk
