#pragma once

// Opening a device link together with its message layer: the transport is built and handed to
// a new message manager, whose actor then owns it. Both run to completion on the calling
// thread; the actor runs on `executor`.

#include <asio/any_io_executor.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/config.hpp"
#include "client/message/manager.hpp"

namespace ovix::client {

/// A message manager over a UDP socket bound to `local_ip` (any interface when none; any free
/// port) and connected to `address` ("a.b.c.d:port"). Errors: `ClientError::Transport`
/// holding `TransportError::Io` with the system's text.
Result<MessageManager, ClientError> connect_udp(asio::any_io_executor executor,
                                                const std::string& address,
                                                const std::optional<std::string>& local_ip,
                                                const MessageConfig& config);

/// A message manager over the USB serial port `port_name` (115200 8N1, raw). Errors:
/// `ClientError::Transport` when the port cannot be opened.
Result<MessageManager, ClientError> open_usb_transport(asio::any_io_executor executor,
                                                       const std::string& port_name,
                                                       const MessageConfig& config);

}  // namespace ovix::client
