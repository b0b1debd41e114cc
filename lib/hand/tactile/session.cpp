/*
 * Runs glove queries and switches streaming for a hand session. A query takes its own reference to
 * the glove under the mutex, then talks to the device with the mutex released and checks the reply
 * size before its fields are read. Closing empties the session, after which queries and stream
 * starts fail as closed.
 */
#include "hand/tactile/session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/little_endian.hpp"
#include "base/text/utf8.hpp"
#include "hand/protocol/glove.hpp"

namespace ovix::hand {

namespace {

constexpr std::size_t kHandednessSize = 1;
// 24 serial bytes and two 32-bit fields make 32; the diagnostics are four 32-bit counters and a
// 16-bit one, 18 bytes.
constexpr std::size_t kDeviceInfoSize = 32;
constexpr std::size_t kDiagnosticsSize = 18;
constexpr std::size_t kSerialField = 24;

}  // namespace

TactileSession::~TactileSession() {
  std::lock_guard lock(mutex_);
  if (glove_ && streaming_) glove_->set_streaming(false);
}

// The returned copy keeps the glove object alive for a query in progress while close_tactile drops
// the session's reference.
std::shared_ptr<GloveDevice> TactileSession::glove() const {
  std::lock_guard lock(mutex_);
  return glove_;
}

Result<std::vector<std::uint8_t>, HandDriverError> TactileSession::query(std::uint16_t command,
                                                                         std::size_t size,
                                                                         const char* name) const {
  auto glove = this->glove();
  if (!glove) return fail(HandDriverError::session_closed());
  auto reply = glove->transact_with_retry(command, {}, kGloveQueryTimeout);
  if (!reply) return reply;
  // The exact size is what keeps the fixed offsets read by the callers within the reply.
  if (reply->size() != size) {
    return fail(HandDriverError::internal(
        fmt::format("{}: unexpected payload size {}", name, reply->size())));
  }
  return reply;
}

Result<std::uint8_t, HandDriverError> TactileSession::get_handedness() const {
  auto reply = query(kGloveGetHandedness, kHandednessSize, "get_handedness");
  if (!reply) return fail(std::move(reply.error()));
  return (*reply)[0];
}

Result<TactileGloveDeviceInfo, HandDriverError> TactileSession::get_device_info() const {
  auto reply = query(kGloveGetDeviceInfo, kDeviceInfoSize, "get_device_info");
  if (!reply) return fail(std::move(reply.error()));
  // The serial ends at the first zero byte; if its 24 bytes hold none, the whole field is used.
  const auto serial_end = std::find(reply->begin(), reply->begin() + kSerialField, 0);
  TactileGloveDeviceInfo info;
  info.serial = base::decode_utf8_lossy(std::span<const std::uint8_t>(
      reply->data(), static_cast<std::size_t>(serial_end - reply->begin())));
  info.hw_revision = base::le_u32(*reply, 24);
  info.fw_version = base::le_u32(*reply, 28);
  return info;
}

Result<TactileGloveDiagnostics, HandDriverError> TactileSession::get_diagnostics() const {
  auto reply = query(kGloveGetDiagnostics, kDiagnosticsSize, "get_diagnostics");
  if (!reply) return fail(std::move(reply.error()));
  const auto& b = *reply;
  TactileGloveDiagnostics d;
  d.uptime_ms = base::le_u32(b, 0);
  d.frame_count = base::le_u32(b, 4);
  d.crc_err_count = base::le_u32(b, 8);
  d.dropout_count = base::le_u32(b, 12);
  d.usb_reset_count = base::le_u16(b, 16);
  return d;
}

Result<void, HandDriverError> TactileSession::start_tactile_stream() {
  std::lock_guard lock(mutex_);
  // Tested first so that a repeated start does not reach the device again.
  if (streaming_) return {};
  if (!glove_) return fail(HandDriverError::session_closed());
  glove_->set_streaming(true);
  streaming_ = true;
  return {};
}

Result<void, HandDriverError> TactileSession::close_tactile() {
  std::shared_ptr<GloveDevice> glove;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the lock, so of two concurrent calls one gets the glove and the other finds
    // null and just succeeds.
    glove = std::move(glove_);
    glove_.reset();
    if (streaming_ && glove) glove->set_streaming(false);
    streaming_ = false;
  }
  // Done after the lock is released, so other session calls do not wait for the device to close.
  if (glove) glove->close_glove();
  return {};
}

}  // namespace ovix::hand
