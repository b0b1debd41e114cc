#pragma once

// What a device reports about itself for the SDK's device telemetry: its capability record,
// its instrumentation event stream ("telemetry/events"), its fault-code count table and, on a
// second-generation hand, its fault-period frames ("mtbd_periods").

#include <cstdint>
#include <vector>

#include "resources.hpp"

namespace ovix::sim {

/// Adds the telemetry resources of the device kind to `table` (and a slow "hms_codes" stream
/// and the `--device-mode` parameter when the device layer's resources, which carry their own,
/// are off).
void add_telemetry_resources(ResourceTable& table, const SimOptions& options);

/// The capability record: contract version 2, the six known events with their lengths.
std::vector<std::uint8_t> telemetry_capability_record();

/// The count table (a byte sequence): 7,260 s powered, counting since 600 s, three codes.
std::vector<std::uint8_t> telemetry_code_counts_value();

/// Message `seq` of "telemetry/events": a byte sequence of 32-byte records — a one-record
/// event, a soft-limit hit, every second message a two-record event, every fifth a
/// synthesized event, every tenth a fault edge.
std::vector<std::uint8_t> telemetry_events_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                                   std::uint32_t power_on_s);

/// Period frame `seq` of "mtbd_periods", in cycles of four: healthy, a fault period rising
/// (component 7, code 0x2102), active, fallen.
std::vector<std::uint8_t> mtbd_period_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                              std::uint32_t power_on_s);

}  // namespace ovix::sim
