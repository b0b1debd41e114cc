/*
 * Fetches a record piece by piece: `read_fingertip_info` asks its exchange for the bytes at the
 * current offset, appends them and advances by their count until an empty chunk ends the record,
 * which is then checked for length and decoded. The exchange made by `device_info_exchange`
 * empties its subscription, writes the request and polls for the answer until a deadline. Copies
 * of that exchange share one subscription and one mutex, held for the whole request, so their
 * requests run one at a time.
 */
#include "commands/viz/tactile/fingertip_info.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/compact/compact.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::cli::viz {

InfoChunkExchange device_info_exchange(const sdk::OvixDevice& hand,
                                       std::chrono::milliseconds per_chunk) {
  struct Shared {
    std::mutex mutex;
    std::optional<sdk::Subscription<core::FingertipInfoChunk>> chunks;
  };
  // A std::function must be copyable and a mutex is not, so the state sits behind a shared pointer
  // that the copies have in common.
  auto shared = std::make_shared<Shared>();
  return [hand, per_chunk, shared](
             std::uint8_t finger,
             std::uint16_t offset) -> Result<core::FingertipInfoChunk, std::string> {
    std::lock_guard lock(shared->mutex);
    // Subscribing comes before the request is written, so that the answer finds a receiver. After
    // a failure `chunks` stays empty and the next request tries again.
    if (!shared->chunks) {
      auto subscribed = hand.subscribe<core::FingertipInfoChunk>("fingertip_info_chunk");
      if (!subscribed) return fail(subscribed.error().message());
      shared->chunks = std::move(*subscribed);
    }
    auto& chunks = *shared->chunks;
    // Answers to an earlier, abandoned request are not this request's.
    while (chunks.try_recv()) {
    }
    if (auto asked = hand.set("fingertip_info_req", core::FingertipInfoReq{finger, offset});
        !asked) {
      return fail(asked.error().message());
    }
    // The answer is polled for: this runs on a blocking worker, off the async runtime.
    const auto deadline = std::chrono::steady_clock::now() + per_chunk;
    for (;;) {
      auto chunk = chunks.try_recv();
      if (chunk) return std::move(*chunk);
      if (chunk.error().kind() != sdk::SdkError::Kind::NoData) return fail(chunk.error().message());
      // Looked at only after an empty receive, so an answer already waiting is taken even when the
      // time is up.
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(fmt::format("no fingertip info chunk within {:.1f} s",
                                std::chrono::duration<double>(per_chunk).count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
}

Result<core::FingertipSensorInfo, std::string> read_fingertip_info(
    const InfoChunkExchange& exchange, std::uint8_t finger) {
  std::vector<std::uint8_t> collected;
  std::uint32_t offset = 0;
  for (;;) {
    // The cast loses nothing: the size check below keeps the offset within 65535.
    auto chunk = exchange(finger, static_cast<std::uint16_t>(offset));
    if (!chunk) return fail(std::move(chunk.error()));
    if (chunk->finger != finger || chunk->offset != offset) {
      return fail(fmt::format("fingertip info chunk echo mismatch: got {}/{}; expected {}/{}",
                              chunk->finger, chunk->offset, finger, offset));
    }
    if (chunk->chunk.empty()) {
      // Only the total in the closing empty chunk is compared; those in earlier chunks are not.
      if (collected.size() != chunk->total) {
        return fail(fmt::format("fingertip info length mismatch: got {}; expected {}",
                                collected.size(), chunk->total));
      }
      auto info = core::compact_decode<core::FingertipSensorInfo>(collected);
      if (!info)
        return fail(fmt::format("invalid fingertip info: {}", core::to_string(info.error())));
      return std::move(*info);
    }
    // The next offset must still fit the request's 16 bits: the record holds at most 65535 bytes.
    if (offset + chunk->chunk.size() > std::numeric_limits<std::uint16_t>::max()) {
      return fail(std::string("fingertip info is too large"));
    }
    collected.insert(collected.end(), chunk->chunk.begin(), chunk->chunk.end());
    offset += static_cast<std::uint32_t>(chunk->chunk.size());
  }
}

}  // namespace ovix::cli::viz
