#pragma once

// The glove's health codes that the SDK raises itself on glove parts (for example a low EMF
// confidence on a finger's receiver): a handle on the glove's registered set of SDK-raised
// codes, found by serial number, and the raise and clear through it. The glove's error-code
// log task lays the raised codes over the glove's own code frames.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/faults/code_tracking.hpp"

namespace ovix::sdk {

/// Why a code may not be raised.
struct SdkRaisedCodeError {
  enum class Kind : std::uint8_t { NotSdkRaised, WrongPart } kind;
  std::uint16_t code = 0;
  std::uint8_t part = 0;
};

/// "0x0005 is not an SDK-raised code", "0x0003 may not be raised on part 3".
std::string to_string(const SdkRaisedCodeError& error);

/// A handle on one glove's set of SDK-raised codes; empty when none was registered.
class HealthCodeHandle {
 public:
  HealthCodeHandle() = default;
  HealthCodeHandle(std::string serial, const std::shared_ptr<SdkRaisedCodes>& codes)
      : serial_(std::move(serial)), codes_(codes) {}
  bool empty() const { return codes_.expired(); }

  /// The set, while it is still the one registered for the serial number; else nullptr.
  std::shared_ptr<SdkRaisedCodes> current() const;

 private:
  std::string serial_;
  std::weak_ptr<SdkRaisedCodes> codes_;
};

/// The handle on the set registered for `serial`, or an empty handle.
HealthCodeHandle health_code_handle(std::string_view serial);

/// Whether `code` may be raised by the SDK on `part`: the glove catalog's SDK codes (source
/// "sdk"); the EMF confidence code 0x0003 only on the receivers' parts 20 to 24.
Result<void, SdkRaisedCodeError> check_sdk_raised_code(std::uint8_t part, std::uint16_t code);

/// Marks `code` active on `part` until cleared (raising twice is raising once); nothing happens
/// through an empty or replaced handle.
Result<void, SdkRaisedCodeError> raise_part_code(const HealthCodeHandle& handle, std::uint8_t part,
                                                 std::uint16_t code);

/// Marks `code` inactive on `part`.
void clear_part_code(const HealthCodeHandle& handle, std::uint8_t part, std::uint16_t code);

}  // namespace ovix::sdk
