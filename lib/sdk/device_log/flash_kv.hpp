#pragma once

// One key-value entry of the device's flash log, read through the device handle.

#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "sdk/device_log/flash_replies.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

class OvixDevice;

/// SET of the key bytes [a, b] on "flash_log.kv_req", then GET of "flash_log.kv_get", decoded
/// as a key-value reply. A reply that does not decode is `InvalidData` with the reader's text
/// ("KV not found", "response too short: ...", "invalid kind: ..."). Once `stopped` holds
/// after the SET (its caller is being stopped), the GET is not sent: `Internal` "interrupted".
Result<FlashKvValue, SdkError> read_flash_log_kv(const OvixDevice& device, std::uint8_t a,
                                                 std::uint8_t b,
                                                 const std::function<bool()>& stopped = {});

}  // namespace ovix::sdk
