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

/// The fault codes the SDK raises itself on one glove, each until its expiry or its clear.
class SdkRaisedCodes {
 public:
  using Clock = std::chrono::steady_clock;

  SdkRaisedCodes() = default;
  explicit SdkRaisedCodes(std::string serial) : serial_(std::move(serial)) {}

  /// The serial number of the glove (empty when registered without one).
  const std::string& serial() const { return serial_; }

  /// Raises `code` on `component` until `expires` (a later raise moves the expiry).
  void raise(std::uint8_t component, std::uint16_t code, Clock::time_point expires);
  /// Raises `code` on `component` until it is cleared.
  void hold(std::uint8_t component, std::uint16_t code) {
    raise(component, code, Clock::time_point::max());
  }
  /// Ends `code` on `component`, whatever its expiry.
  void clear(std::uint8_t component, std::uint16_t code);

  /// The codes still active at `now`, ascending; expired ones are removed.
  std::vector<core::HmsErrorCode> snapshot(Clock::time_point now);

 private:
  const std::string serial_;
  std::mutex mutex_;
  std::vector<std::pair<core::HmsErrorCode, Clock::time_point>> codes_;
};

/// The process-wide registry of SDK-raised code sets, by device name; each set knows its
/// glove's serial number, by which the handlers find it.
std::shared_ptr<SdkRaisedCodes> register_sdk_raised_codes(std::string_view device,
                                                          std::string_view serial = {});
std::shared_ptr<SdkRaisedCodes> find_sdk_raised_codes(std::string_view device);
/// The registered set of the glove with this serial number, or nullptr.
std::shared_ptr<SdkRaisedCodes> find_sdk_raised_codes_by_serial(std::string_view serial);
/// Removes the entry of `device` when it is still `record`.
void remove_sdk_raised_codes(std::string_view device,
                             const std::shared_ptr<SdkRaisedCodes>& record);

// The merge of the SDK-raised codes into the glove's frames is `overlay_held_codes`
// (sdk/faults/held_codes.hpp).

}  // namespace ovix::sdk
