#pragma once

// The live stream's frame format (web/viewer/STREAM.md): u32 LE length of what follows, u8 kind,
// three reserved zero bytes, the payload. Frames are multiples of 4 bytes; every number array
// starts at an offset (from the frame's first byte) that is a multiple of its scalar size, so
// that a reader can view it in place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "viz/data_status.hpp"
#include "viz/row.hpp"

namespace ovix::viz::wire {

inline constexpr std::uint32_t kProtocolVersion = 1;

enum class FrameKind : std::uint8_t {
  Hello = 1,
  Batch = 2,
  Layout = 3,
  ReplayEnd = 4,
  Dropped = 5,
  Heartbeat = 6,
  Status = 7,
};

using Bytes = std::vector<std::uint8_t>;

/// Bytes one row takes inside a batch payload. Rows start 8-aligned, so this is exact.
std::size_t row_size(const Row& row);
/// Bytes of a batch frame whose rows take `rows_bytes` in all (their `row_size`s summed).
std::size_t batch_size(std::size_t rows_bytes);

Bytes encode_hello(const RecordingInfo& info);
/// A batch of the given rows, in order.
Bytes encode_batch(std::span<const Row* const> rows);
Bytes encode_batch(const std::vector<Row>& rows);
/// A batch of the given rows with some of their components left out: `left_out[i]` holds, in
/// increasing order, the indices of row i's components (its deferred ones following the
/// others) that are not written. A reader that keeps each entity's newest value of every
/// component sees no difference when what is left out equals what it already holds.
Bytes encode_batch(std::span<const Row* const> rows,
                   std::span<const std::vector<std::uint32_t>> left_out);
Bytes encode_layout(const std::vector<LayoutMessage>& messages);
Bytes encode_replay_end(std::uint64_t rows_replayed);
Bytes encode_dropped(std::uint64_t rows_dropped);
Bytes encode_heartbeat();
/// The program's word on its data streams (a viewer's label), as a whole.
Bytes encode_status(const DataStatus& status);

}  // namespace ovix::viz::wire
