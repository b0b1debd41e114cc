#pragma once

// Fault-code state kept per device outside the error-code log itself: the process-wide
// tracking of newly raised codes for the telemetry code reports, and the glove's SDK-raised
// code sets.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema/types/errors_hms.hpp"

namespace ovix::sdk {

/// Creates the tracking entry of `serial` with an empty active set; an existing entry is
/// replaced only when its connection tag is lower than `connection_tag`.
void register_code_tracking(std::string_view serial, std::uint64_t connection_tag,
                            std::uint8_t device_prefix);

/// Removes the tracking entry of `serial`.
void forget_code_tracking(std::string_view serial);

struct CodeActivations {
  std::vector<std::string> codes;  // full error codes, in frame order, without repeats
  std::uint32_t power_on_minutes = 0;
};

/// The full codes newly active in `frame` for the entry of `serial` (the list counts as cut
/// when `cut` is set and it holds at least `limit` entries); the entry's active set becomes the
/// frame's. Nothing when the entry is missing, its tag differs or no code is new.
std::optional<CodeActivations> new_code_activations(std::string_view serial,
                                                    std::uint64_t connection_tag,
                                                    const core::HmsCodesFrame& frame, bool cut,
                                                    std::size_t limit);

/// The fault codes the SDK raises itself on one glove, each until its expiry.
class SdkRaisedCodes {
 public:
  using Clock = std::chrono::steady_clock;

  /// Raises `code` on `component` until `expires`.
  void raise(std::uint8_t component, std::uint16_t code, Clock::time_point expires);

  /// The codes still active at `now`, ascending; expired ones are removed.
  std::vector<core::HmsErrorCode> snapshot(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::vector<std::pair<core::HmsErrorCode, Clock::time_point>> codes_;
};

/// The process-wide registry of SDK-raised code sets, by device name.
std::shared_ptr<SdkRaisedCodes> register_sdk_raised_codes(std::string_view device);
std::shared_ptr<SdkRaisedCodes> find_sdk_raised_codes(std::string_view device);
/// Removes the entry of `device` when it is still `record`.
void remove_sdk_raised_codes(std::string_view device, const std::shared_ptr<SdkRaisedCodes>& record);

// The merge of the SDK-raised codes into the glove's frames is `overlay_held_codes`
// (sdk/services/held_codes.hpp).

}  // namespace ovix::sdk
