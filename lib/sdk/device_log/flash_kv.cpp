/*
 * Writes the key, then fetches and decodes the reply; the first step that fails ends the read and
 * supplies the error.
 */
#include "sdk/device_log/flash_kv.hpp"

#include <array>

#include "base/stop_gates.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::sdk {

Result<FlashKvValue, SdkError> read_flash_log_kv(const OvixDevice& device, std::uint8_t a,
                                                 std::uint8_t b,
                                                 const std::function<bool()>& stopped) {
  const std::array<std::uint8_t, 2> key{a, b};
  if (auto requested = device.set_raw("flash_log.kv_req", key); !requested) {
    return fail(std::move(requested.error()));
  }
  if (base::stop_asked(stopped)) return fail(SdkError::internal("interrupted"));
  auto reply = device.get_raw("flash_log.kv_get");
  if (!reply) return fail(std::move(reply.error()));
  auto value = decode_flash_kv_reply(*reply);
  // FlashKvError becomes plain text here, so a caller can tell a missing key from a short reply
  // only by the message.
  if (!value) return fail(SdkError::invalid_data(value.error().message()));
  return *value;
}

}  // namespace ovix::sdk
