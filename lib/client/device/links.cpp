/*
 * Opens the transport first and returns early, with its error wrapped in a `ClientError`, so that
 * no message manager is created for a link that failed to open. The UDP path also hands the
 * manager a reference to its socket; the USB path passes none, and such a manager reports an
 * expired one.
 */
#include "client/device/links.hpp"

#include "client/transport/udp.hpp"
#include "client/transport/usb.hpp"

namespace ovix::client {

Result<MessageManager, ClientError> connect_udp(asio::any_io_executor executor,
                                                const std::string& address,
                                                const std::optional<std::string>& local_ip,
                                                const MessageConfig& config) {
  std::optional<std::string_view> local;
  if (local_ip) local = *local_ip;
  auto transport = UdpTransport::connect(executor, address, local);
  if (!transport) return fail(ClientError(transport.error()));
  // Taken before the move below, which gives the transport away.
  DatagramSocketRef socket = (*transport)->socket();
  return MessageManager::create(executor, std::move(*transport), config, std::move(socket));
}

Result<MessageManager, ClientError> open_usb_transport(asio::any_io_executor executor,
                                                       const std::string& port_name,
                                                       const MessageConfig& config) {
  auto transport = UsbTransport::open(executor, port_name);
  if (!transport) return fail(ClientError(transport.error()));
  return MessageManager::create(executor, std::move(*transport), config);
}

}  // namespace ovix::client
