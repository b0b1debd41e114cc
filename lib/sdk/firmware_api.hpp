#pragma once

#include <string>

namespace ovix::sdk {

/// The firmware API's base address: `OVIX_API_URL` when set, else the Ovix firmware service, with
/// trailing "/" removed.
std::string firmware_api_base();

}  // namespace ovix::sdk
