#pragma once

// The SDK's one conversion of device-client failures into SDK failures. A device's failure
// status reaches the client only as text inside a protocol error; the conversion reads the
// status back from that text.

#include "client/error.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Maps every client error to its SDK error; never fails. What has no distinct SDK variant
/// becomes `Internal` with the client error's display text.
SdkError from_client_error(client::ClientError error);

}  // namespace ovix::sdk
