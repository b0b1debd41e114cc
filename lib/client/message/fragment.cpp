/*
 * Cuts stream messages into STREAM_FRAGMENT frames and, on the receiving side, joins such frames
 * back into whole messages. Outgoing, `fragment_message` calls `build_fragment_frame` once per
 * index, and both take the fragment total from the same count. Incoming, `process_frame` checks a
 * datagram, finds or opens the group for its stream id and timestamp, stores the piece in its slot
 * and joins the slots once the last is filled. The open groups are the state kept between calls. A
 * group whose fragments stop coming stays until `expire_groups` is called, so the owner has to
 * call it from time to time.
 */
#include "client/message/fragment.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "client/compact_fields.hpp"
#include "client/log_targets.hpp"
#include "core/frame.hpp"

namespace ovix::client {

std::string_view to_string(FragmentError error) noexcept {
  switch (error) {
    case FragmentError::BufferTooSmall:
      return "BufferTooSmall";
    case FragmentError::TooManyFragments:
      return "TooManyFragments";
    case FragmentError::EncodeFailed:
      return "EncodeFailed";
  }
  // Reached by a value outside the enumerators; without it the function would end with no result.
  return "EncodeFailed";
}

// Rounds up: 1401 bytes at 1024 give 2424 / 1024 = 2. An empty message counts as one fragment, so
// that a frame still carries its header to the receiver. `fragment_size` must not be 0.
static std::size_t count_fragments(std::size_t length, std::size_t fragment_size) {
  if (length == 0) return 1;
  return (length + fragment_size - 1) / fragment_size;
}

Result<std::size_t, FragmentError> build_fragment_frame(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t base_seq,
    std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::span<const std::uint8_t> message, std::size_t index, std::span<std::uint8_t> out) {
  // Keeps nothing between calls: the total is worked out anew from the whole message, so each call
  // for one message needs the same message, `fragment_size`, `base_seq` and timestamp. The
  // `Reassembler` checks against `kFragmentDataSize`: 3000 bytes cut at 2048 would announce 2
  // fragments, and it would refuse them as over 2 x 1024.
  const std::size_t total = count_fragments(message.size(), fragment_size);
  if (total > kMaxFragments) return fail(FragmentError::TooManyFragments);
  // Both ends are held to the message size, so the `subspan` below stays in range. Fragment 1 of
  // 1401 bytes runs from 1024 to min(1401, 2048) = 1401, which is 377 bytes.
  const std::size_t start = std::min(index * fragment_size, message.size());
  const std::size_t end = std::min(message.size(), start + fragment_size);

  core::Frame frame;
  frame.header.msg_type = core::MsgType::STREAM_FRAGMENT;
  frame.header.session_id = session_id;
  frame.header.seq = base_seq + static_cast<std::uint32_t>(index);
  frame.header.target_id = node_id;

  std::uint8_t head[32];
  internal::CompactWriter w(head);
  // Field order and widths must match `read_fragment_header`. The casts choose the width written;
  // the total fits 16 bits because it was held to 64 above.
  w.write(stream_id).write(timestamp).write(static_cast<std::uint32_t>(message.size()));
  w.write(static_cast<std::uint32_t>(start))
      .write(static_cast<std::uint16_t>(index))
      .write(static_cast<std::uint16_t>(total));
  if (!w.ok()) return fail(FragmentError::EncodeFailed);
  // `BufferTooSmall` speaks of the frame's own payload room. A failed `encode` into `out` is
  // reported as `EncodeFailed` instead.
  if (!frame.set_payload(w.written()) ||
      !frame.append_payload(message.subspan(start, end - start))) {
    return fail(FragmentError::BufferTooSmall);
  }
  auto n = frame.encode(out);
  if (!n) return fail(FragmentError::EncodeFailed);
  return *n;
}

Result<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_message(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t base_seq,
    std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::span<const std::uint8_t> message) {
  const std::size_t count = count_fragments(message.size(), fragment_size);
  if (count > kMaxFragments) return fail(FragmentError::TooManyFragments);
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(count);
  // One scratch buffer serves every frame; each is copied out at its encoded length before the
  // next overwrites it.
  std::uint8_t buffer[core::kMaxFrameSize] = {};
  for (std::size_t i = 0; i < count; ++i) {
    auto n = build_fragment_frame(fragment_size, session_id, base_seq, node_id, stream_id,
                                  timestamp, message, i, buffer);
    // One failure discards the frames already built, so the caller gets the full set or an error.
    if (!n) return fail(n.error());
    frames.emplace_back(buffer, buffer + *n);
  }
  return frames;
}

namespace {

/// The fragment header at the head of a STREAM_FRAGMENT payload; none when it is cut short.
std::optional<FragmentHeader> read_fragment_header(internal::CompactReader& r) {
  auto stream_id = r.read<std::uint16_t>();
  auto timestamp = r.read<std::uint64_t>();
  auto total_len = r.read<std::uint32_t>();
  auto offset = r.read<std::uint32_t>();
  auto index = r.read<std::uint16_t>();
  auto total = r.read<std::uint16_t>();
  // Tests for presence, not value: a field that holds 0 passes.
  if (!stream_id || !timestamp || !total_len || !offset || !index || !total) return std::nullopt;
  return FragmentHeader{*stream_id, *timestamp, *total_len, *offset, *index, *total};
}

/// Whether the first fragment of a message announces a group that can be honest.
bool acceptable_group(const FragmentHeader& fh) {
  // The group's mask has 64 bits, so a larger total would lead to shifts past its width.
  if (fh.total_fragments > kMaxFragments) {
    OVIX_LOG_WARN(log_targets::kReassembler,
                  "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for "
                  "stream_id={}, timestamp={}",
                  fh.total_fragments, kMaxFragments, fh.stream_id, fh.timestamp);
    return false;
  }
  // Every fragment but the last carries exactly one data block, so a longer announcement
  // cannot be honest; refusing it keeps a device from making us reserve its number.
  const std::uint64_t capacity = static_cast<std::uint64_t>(fh.total_fragments) * kFragmentDataSize;
  if (fh.total_len > capacity) {
    OVIX_LOG_WARN(log_targets::kReassembler,
                  "Fragment group rejected: total_len={} exceeds total_fragments={} x {} for "
                  "stream_id={}, timestamp={}",
                  fh.total_len, fh.total_fragments, kFragmentDataSize, fh.stream_id, fh.timestamp);
    return false;
  }
  return true;
}

/// The message of a group whose fragments have all come, cut to its announced length; none
/// when the pieces hold less than announced.
std::optional<StreamMessage> join_fragments(const std::vector<std::vector<std::uint8_t>>& slots,
                                            std::uint32_t announced, const FragmentHeader& fh) {
  StreamMessage message;
  message.stream_id = fh.stream_id;
  message.timestamp = fh.timestamp;
  // Only what the slots hold is reserved, never more than announced.
  std::size_t held = 0;
  for (const auto& slot : slots) held += slot.size();
  message.data.reserve(std::min<std::size_t>(held, announced));
  for (const auto& slot : slots) {
    // Cannot wrap, since each insertion is capped by the room left. With 5 bytes announced and a
    // slot of 8, five are copied and later slots add nothing.
    const std::size_t room = announced - message.data.size();
    message.data.insert(message.data.end(), slot.begin(),
                        slot.begin() + static_cast<std::ptrdiff_t>(std::min(room, slot.size())));
  }
  if (message.data.size() < announced) {
    // Pieces are missing inside the message: delivering it would hand out corrupt data.
    OVIX_LOG_WARN(log_targets::kReassembler,
                  "Fragment group incomplete: stream_id={}, timestamp={}, got {} of {} bytes; "
                  "message dropped",
                  message.stream_id, message.timestamp, message.data.size(), announced);
    return std::nullopt;
  }
  return message;
}

}  // namespace

Reassembler::Reassembler(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

std::optional<StreamMessage> Reassembler::process_frame(std::span<const std::uint8_t> datagram) {
  // Also keeps the subtraction of `kFrameOverhead` below from wrapping.
  if (datagram.size() < core::kFrameOverhead) return std::nullopt;
  auto header = core::Header::decode(datagram);
  if (!header) return std::nullopt;
  // The payload is what the header announces: bytes after the checksum are not data.
  const std::size_t payload_len = header->payload_len;
  if (payload_len > datagram.size() - core::kFrameOverhead) return std::nullopt;
  const auto payload = datagram.subspan(core::kHeaderSize, payload_len);
  internal::CompactReader r(payload);

  // Unfragmented messages are complete in themselves and touch no group.
  if (header->msg_type == core::MsgType::STREAM_DATA) {
    auto stream_id = r.read<std::uint16_t>();
    auto timestamp = r.read<std::uint64_t>();
    if (!stream_id || !timestamp) return std::nullopt;
    auto data = r.rest();
    return StreamMessage{{data.begin(), data.end()}, *timestamp, *stream_id};
  }
  if (header->msg_type != core::MsgType::STREAM_FRAGMENT) return std::nullopt;

  const std::optional<FragmentHeader> read = read_fragment_header(r);
  if (!read) return std::nullopt;
  const FragmentHeader& fh = *read;
  const auto data = r.rest();

  // Stream id and timestamp alone name a group, so two fragmented messages of one stream need
  // different timestamps to be kept apart.
  const Key key{fh.stream_id, fh.timestamp};
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    // Checked when a group is opened; later fragments must repeat the same totals, so the limits
    // hold for them too.
    if (!acceptable_group(fh)) return std::nullopt;
    Group g;
    g.slots.resize(fh.total_fragments);
    g.total_fragments = fh.total_fragments;
    g.total_len = fh.total_len;
    // Set once and not renewed by later fragments: the time-out runs from the first arrival.
    g.created = Clock::now();
    it = groups_.emplace(key, std::move(g)).first;
  }
  Group& g = it->second;
  if (fh.total_fragments != g.total_fragments || fh.total_len != g.total_len) {
    OVIX_LOG_WARN(log_targets::kReassembler,
                  "Fragment group mismatch for stream_id={}, timestamp={}", fh.stream_id,
                  fh.timestamp);
    return std::nullopt;
  }
  // The range test comes first to keep the shift within the mask. A duplicate or an index out of
  // range changes nothing, so the first copy of a fragment is the one kept.
  if (fh.fragment_index < g.total_fragments && (g.mask & (1ull << fh.fragment_index)) == 0) {
    g.mask |= 1ull << fh.fragment_index;
    ++g.received;
    const std::uint64_t expected =
        static_cast<std::uint64_t>(fh.fragment_index) * kFragmentDataSize;
    // A wrong offset is only logged, as the index alone decides the place.
    if (expected != fh.offset) {
      OVIX_LOG_WARN(log_targets::kReassembler, "Fragment offset mismatch: expected {}, got {}",
                    expected, fh.offset);
    }
    g.slots[fh.fragment_index].assign(data.begin(), data.end());
  }
  // A group of zero fragments passes at once, 0 not being below 0, and yields an empty message.
  if (g.received < g.total_fragments) return std::nullopt;
  // Joined before the erase, because `g` refers into the map. The group goes even when the join
  // gives nothing, so a short message does not linger.
  std::optional<StreamMessage> message = join_fragments(g.slots, g.total_len, fh);
  groups_.erase(it);
  return message;
}

void Reassembler::expire_groups(Clock::time_point now) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    // Strictly older: a group exactly as old as the time-out stays, and so does one created after
    // `now`.
    if (now - it->second.created > timeout_) {
      OVIX_LOG_DEBUG(log_targets::kReassembler,
                     "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}",
                     it->first.stream_id, it->first.timestamp, it->second.received,
                     it->second.total_fragments);
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ovix::client
