#pragma once

// The simulator's Zenoh mode: a second-generation hand with old firmware that speaks the
// session protocol itself. It listens on "unix/127.0.0.1:7447" of its scouting group and
// serves its alive token, capability answers, time sync, resources and topics.

#include <memory>
#include <string>

#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

/// The endpoint name the device listens on (inside the group folder).
inline constexpr const char* kZenohListen = "unix/127.0.0.1:7447";

class ZenohDevice {
 public:
  /// Opens the session and declares everything; an error text when it cannot.
  static std::unique_ptr<ZenohDevice> start(const SimOptions& options, std::string& error);
  ~ZenohDevice();
  ZenohDevice(const ZenohDevice&) = delete;
  ZenohDevice& operator=(const ZenohDevice&) = delete;

  struct State;

 private:
  explicit ZenohDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ovix::sim
