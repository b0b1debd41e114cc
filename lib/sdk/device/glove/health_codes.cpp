/*
 * Decides which glove health codes the SDK may raise on which part, and marks them in the set
 * registered for a serial. Callers take a handle once and pass it to raise and clear, which look
 * the set up again on every call.
 */
#include "sdk/device/glove/health_codes.hpp"

#include <fmt/format.h>

#include "core/catalog/fault_codes.hpp"

namespace ovix::sdk {

std::string to_string(const SdkRaisedCodeError& error) {
  if (error.kind == SdkRaisedCodeError::Kind::NotSdkRaised) {
    return fmt::format("0x{:04X} is not an SDK-raised code", error.code);
  }
  return fmt::format("0x{:04X} may not be raised on part {}", error.code, error.part);
}

std::shared_ptr<SdkRaisedCodes> HealthCodeHandle::current() const {
  auto codes = codes_.lock();
  // A replaced set may still be kept alive by another owner, so being alive is not enough: the
  // registry must still return this same set.
  if (!codes || find_sdk_raised_codes_by_serial(serial_) != codes) return nullptr;
  return codes;
}

HealthCodeHandle health_code_handle(std::string_view serial) {
  auto codes = find_sdk_raised_codes_by_serial(serial);
  if (!codes) return {};
  return HealthCodeHandle(std::string(serial), codes);
}

Result<void, SdkRaisedCodeError> check_sdk_raised_code(std::uint8_t part, std::uint16_t code) {
  const core::FaultCodeInfo* info = core::find_glove_fault_code(code);
  // A catalog code of another component is refused just like an unknown one.
  if (info == nullptr || info->component != "sdk") {
    return fail(SdkRaisedCodeError{SdkRaisedCodeError::Kind::NotSdkRaised, code, part});
  }
  constexpr std::uint16_t kEmfConfidenceLow = 0x0003;
  if (code == kEmfConfidenceLow && (part < 20 || part > 24)) {
    return fail(SdkRaisedCodeError{SdkRaisedCodeError::Kind::WrongPart, code, part});
  }
  return {};
}

Result<void, SdkRaisedCodeError> raise_part_code(const HealthCodeHandle& handle, std::uint8_t part,
                                                 std::uint16_t code) {
  // The check comes before the handle, so a code that is not allowed is an error even through an
  // empty handle.
  if (auto checked = check_sdk_raised_code(part, code); !checked) return checked;
  if (auto codes = handle.current()) codes->hold(part, code);
  return {};
}

void clear_part_code(const HealthCodeHandle& handle, std::uint8_t part, std::uint16_t code) {
  if (auto codes = handle.current()) codes->clear(part, code);
}

}  // namespace ovix::sdk
