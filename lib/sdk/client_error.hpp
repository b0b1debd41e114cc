#pragma once

// The SDK's one conversion of device-client failures into SDK failures. A device's failure
// status reaches the client only as text inside a protocol error; the conversion reads the
// status back from that text, once, and the SDK error carries it on (`device_status`).

#include "client/error.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Maps every client error to its SDK error; never fails. What has no distinct SDK variant
/// becomes `Internal` with the client error's display text. A device's status read from a
/// protocol error is kept as the result's `device_status`, whatever variant it became.
SdkError from_client_error(client::ClientError error);

/// Whether `error` is a device's answer that it holds no session of the sender: its
/// `device_status` says the session expired, was not found or is not valid (7, 17, 18). Such
/// an answer refuses nothing: the device lost the session (it restarted, or let the session
/// go), and a request sent before may have been taken.
bool says_session_gone(const SdkError& error);

}  // namespace ovix::sdk
