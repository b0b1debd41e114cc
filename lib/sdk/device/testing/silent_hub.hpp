#pragma once

// Test support: a subscription hub that accepts every device registration and keeps nothing,
// for tests of a device handle over a fake connection.

#include <memory>
#include <set>
#include <string>

#include "sdk/device/ovix_device.hpp"

namespace ovix::sdk::testing {

struct SilentHub : DeviceHubLink {
  void register_device(const std::string&, std::uint8_t, std::shared_ptr<SdkParamStore>) override {}
  void set_device(const std::string&, std::shared_ptr<client::ClientManager>) override {}
  void set_real_topics(const std::string&, std::set<std::string>) override {}
  void set_real_resources(const std::string&, std::set<std::string>) override {}
  void unregister_device(const std::string&) override {}
};

}  // namespace ovix::sdk::testing
