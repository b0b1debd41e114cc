#pragma once

// What the user is told on standard error while a takeover of a shared device waits for the
// device to let go of another session, and when a takeover ends without a link.

#include <string>

#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {

/// The warning's text of a takeover notice.
std::string takeover_notice_text(const sdk::sharing::TakeoverNotice& notice);

/// Has `manager`'s takeover notices printed as warnings on standard error.
void print_takeover_notices(sdk::SdkManager& manager);

}  // namespace ovix::cli
