#pragma once

// The device's telemetry ring as its export reads it: "telemetry/head" (GET: the snapshot's
// sid and byte count), "telemetry/chunk_req" (SET: sid, offset, length of the next window) and
// "telemetry/chunk" (GET: the window asked for, with its echo). The ring holds 34-byte records,
// each a 32-byte event record split by the marker 24 after its time stamp: one-record events of
// the main board, two of every three important. Faults come from `SimOptions::ring`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

/// Adds the ring's three resources to the system node (with --telemetry-ring).
void add_telemetry_ring_resources(ResourceTable& table);

class TelemetryRing {
 public:
  TelemetryRing(const RingOptions& options, std::function<void(const std::string&)> trace);

  /// The GET value of a ring resource, or none for any other resource.
  std::optional<std::vector<std::uint8_t>> get(const SimResource& res);
  /// How late the answer to a GET of `res` goes out (slow windows), else 0.
  std::chrono::milliseconds answer_delay(const SimResource& res) const;
  /// The reply status of a SET of a ring resource, or none for any other resource.
  std::optional<std::uint16_t> set(const SimResource& res, std::span<const std::uint8_t> body);

  /// The ring's bytes: whole records, then what is left of `bytes` as zeros.
  static std::vector<std::uint8_t> ring_bytes(const RingOptions& options);

 private:
  std::vector<std::uint8_t> chunk();

  RingOptions options_;
  std::function<void(const std::string&)> trace_;
  std::vector<std::uint8_t> ring_;
  std::uint32_t sid_ = 0x5A000001;
  struct Request {
    std::uint32_t sid = 0;
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
  };
  std::optional<Request> request_;
  unsigned chunks_ = 0;  ///< chunk GETs answered
};

}  // namespace ovix::sim
