/*
 * Sends glove commands one at a time and waits for the reply that a reader thread delivers.
 * `transact` arms a single reply slot in the shared state, writes the frame and sleeps until
 * `store_reply` fills the slot, the link is lost or closed, or the deadline passes.
 * `transact_with_retry` holds the command mutex throughout, because a second command would
 * overwrite the slot.
 */
#include "hand/device/glove.hpp"

#include <fmt/format.h>

#include "base/crash.hpp"
#include "hand/protocol/glove.hpp"

namespace ovix::hand {

bool GloveShared::store_reply(GloveReply reply) {
  {
    std::lock_guard lock(mutex_);
    // Only the first matching reply is taken, since storing it ends the Waiting state. A late
    // answer to an earlier command fails the comparison and is dropped.
    if (state_ != SlotState::Waiting || reply.command != expected_command_ ||
        reply.sequence != expected_sequence_) {
      return false;
    }
    reply_ = std::move(reply);
    state_ = SlotState::Reply;
  }
  reply_ready_.notify_all();
  return true;
}

void GloveShared::mark_lost() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a waiter could read it as
    // false, miss the notification and then sleep until its deadline.
    std::lock_guard lock(mutex_);
    lost_.store(true);
  }
  reply_ready_.notify_all();
}

GloveDevice::GloveDevice(std::shared_ptr<HandTransport> transport)
    : transport_(std::move(transport)), shared_(std::make_shared<GloveShared>()) {}

GloveDevice::~GloveDevice() { close_glove(); }

Result<std::vector<std::uint8_t>, HandDriverError> GloveDevice::transact(
    std::uint16_t command, std::span<const std::uint8_t> payload, Clock::time_point deadline) {
  using Kind = HandDriverError::Kind;
  GloveShared& s = *shared_;
  if (s.lost_.load()) return fail(HandDriverError::of(Kind::TactileConnectionLost));
  if (s.closed_.load()) return fail(HandDriverError::session_closed());

  const std::uint16_t sequence = s.sequence_.fetch_add(1);
  {
    // The slot is armed before the write because the answer may arrive before `write` returns, and
    // `store_reply` rejects anything while the slot is not Waiting.
    std::lock_guard lock(s.mutex_);
    s.reply_ = {};
    s.state_ = GloveShared::SlotState::Waiting;
    s.expected_command_ = command;
    s.expected_sequence_ = sequence;
  }
  auto set_idle = [&] {
    std::lock_guard lock(s.mutex_);
    s.state_ = GloveShared::SlotState::Idle;
  };

  auto frame = encode_glove_frame(command, sequence, payload);
  if (!frame) {
    set_idle();
    return fail(HandDriverError::invalid_argument("tactile command payload rejected: " +
                                                  to_string(frame.error())));
  }
  const auto left = deadline - Clock::now();
  auto written =
      transport_->write(*frame, left > Clock::duration::zero() ? left : Clock::duration::zero());
  if (!written) {
    set_idle();
    // Any failed write is reported as a lost connection, but only a disconnect sets the lasting
    // flag; after another failure the next command is still attempted.
    if (written.error().kind == HandTransportError::Kind::Disconnected) s.mark_lost();
    return fail(HandDriverError::of(Kind::TactileConnectionLost));
  }

  GloveReply reply;
  {
    std::unique_lock lock(s.mutex_);
    for (;;) {
      // The reply is looked for first, so one that has already been stored is returned even if the
      // deadline has passed or the link has closed meanwhile.
      if (s.state_ == GloveShared::SlotState::Reply) {
        reply = std::move(s.reply_);
        s.reply_ = {};
        s.state_ = GloveShared::SlotState::Idle;
        break;
      }
      std::optional<HandDriverError> error;
      if (s.lost_.load()) {
        error = HandDriverError::of(Kind::TactileConnectionLost);
      } else if (s.closed_.load()) {
        error = HandDriverError::session_closed();
      } else if (Clock::now() >= deadline) {
        error = HandDriverError::of(Kind::TactileFrameTimeout);
      }
      if (error) {
        s.state_ = GloveShared::SlotState::Idle;
        return fail(std::move(*error));
      }
      // The wait's result is ignored because the loop checks every condition again, which also
      // covers spurious wake-ups.
      s.reply_ready_.wait_until(lock, deadline);
    }
  }

  // The checksum comes before the status, since a damaged frame's status byte means nothing.
  if (!reply.crc_valid) return fail(HandDriverError::bad_wire_status(WireStatus::BadCrc));
  const auto status = wire_status_from_byte(reply.status);
  if (!status) {
    return fail(HandDriverError::internal(
        fmt::format("unknown tactile status byte 0x{:02x}", reply.status)));
  }
  if (*status != WireStatus::Ok) return fail(HandDriverError::bad_wire_status(*status));
  return std::move(reply.payload);
}

Result<std::vector<std::uint8_t>, HandDriverError> GloveDevice::transact_with_retry(
    std::uint16_t command, std::span<const std::uint8_t> payload,
    std::chrono::milliseconds timeout) {
  std::lock_guard lock(command_mutex_);
  const auto deadline = Clock::now() + timeout;
  auto result = transact(command, payload, deadline);
  // Only a checksum error is repeated, once, and under the same deadline: if the first try used 30
  // of 100 ms, the second has 70.
  if (!result && result.error().kind == HandDriverError::Kind::TactileBadWireStatus &&
      result.error().wire_status == WireStatus::BadCrc) {
    return transact(command, payload, deadline);
  }
  return result;
}

void GloveDevice::close_glove() {
  {
    std::lock_guard lock(shared_->mutex_);
    shared_->closed_.store(true);
  }
  shared_->reply_ready_.notify_all();
  std::thread reader;
  {
    std::lock_guard lock(thread_mutex_);
    // Swapping the thread out lets the join run without the mutex, and a repeated close finds
    // nothing left to join.
    reader.swap(reader_);
  }
  if (reader.joinable()) {
    // The reader thread may itself drop the last reference; it cannot join itself.
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
}

void GloveDevice::set_reader_thread(std::thread thread) {
  std::lock_guard lock(thread_mutex_);
  // Assigning to a joinable std::thread would terminate the program without this message.
  if (reader_.joinable()) base::crash("a glove link was given a second reader thread");
  reader_ = std::move(thread);
}

}  // namespace ovix::hand
