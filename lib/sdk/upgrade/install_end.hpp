#pragma once

// How an upgrade's wait for the device's processing of the image ended: the device's own
// report, or a restart the host only inferred. A version read back after an inferred restart
// is the only evidence of the install, and the same version as before proves none.

#include <cstdint>
#include <string_view>

namespace ovix::sdk {

/// How the device's processing of a whole image was seen to end.
enum class InstallEnd : std::uint8_t {
  Reported,   ///< the device reported it: Rebooting, or Completed without a reboot
  LinkLost,   ///< the link was lost (polls unanswered, the session gone with the image)
  Silent,     ///< the device stopped reporting progress for the whole processing time-out
  Restarted,  ///< the device came back Idle after processing without reporting its end
};

/// What happened to the device, for a text: "the link to the device was lost", "the device
/// stopped reporting its progress", "the device restarted"; empty for `Reported`.
constexpr std::string_view install_end_text(InstallEnd end) noexcept {
  switch (end) {
    case InstallEnd::Reported:
      return "";
    case InstallEnd::LinkLost:
      return "the link to the device was lost";
    case InstallEnd::Silent:
      return "the device stopped reporting its progress";
    case InstallEnd::Restarted:
      return "the device restarted";
  }
  return "";
}

}  // namespace ovix::sdk
