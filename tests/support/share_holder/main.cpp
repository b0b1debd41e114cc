// ovix-share-holder --address IP:PORT: connects the device at that address directly, shares it
// with the other processes of the host (the scouting group of OVIX_ZENOH_SCOUTING_ADDRESS) and
// prints one ready line {"key":"<device key id>"}. SIGTERM or SIGINT stop the bridge and end it.

#include <signal.h>

#include <cstdio>
#include <string>

#include "client/device/connect_options.hpp"
#include "client/manager/registry.hpp"
#include "client/zenoh/bridge.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--address") {
    std::fprintf(stderr, "usage: ovix-share-holder --address IP:PORT\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread made below inherits it

  ovix::client::ConnectOptions options;
  options.auto_time_sync_interval = std::nullopt;
  ovix::client::DeviceRegistry registry;
  auto device = registry.connect_by_address("holder", argv[2], options);
  if (!device) {
    std::fprintf(stderr, "ovix-share-holder: connect: %s\n", device.error().message().c_str());
    return 1;
  }
  auto bridge = ovix::client::zenoh::DeviceBridge::start(*device);
  if (!bridge) {
    std::fprintf(stderr, "ovix-share-holder: bridge: %s\n", bridge.error().c_str());
    return 1;
  }
  std::printf("{\"key\":\"%s\"}\n", (*bridge)->device_key_id().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  (*bridge)->stop();
  bridge->reset();
  (void)registry.disconnect_device("holder", 0);
  return 0;
}
