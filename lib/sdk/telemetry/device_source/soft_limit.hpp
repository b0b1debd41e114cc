#pragma once

// Per-device batches of joint soft-limit hits, summarised into one telemetry event for up to
// 128 hits at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::sdk {

/// Hits per summary.
inline constexpr std::size_t kSoftLimitBatchSize = 128;

/// One soft-limit hit.
struct SoftLimitRecord {
  float iq_a = 0;
  float speed_rad_s = 0;
  std::uint32_t active_min = 0;  ///< the carrying telemetry record's active-minute counter
  std::uint8_t node_id = 0;      ///< the joint or module that reported
};

/// The summary event of a batch, fields in serialization order.
struct JointSoftLimit {
  std::string trigger = "softlimit";
  std::vector<std::string> error_codes;  ///< "DD-NN-CCCC" per record, sorted by node id
  std::uint32_t count = 0;
  std::vector<float> iq_a;
  std::vector<float> speed_rad_s;
  std::uint32_t active_min = 0;  ///< the smallest of the records
};
OVIX_FIELDS(JointSoftLimit, trigger, error_codes, count, iq_a, speed_rad_s, active_min);

/// Registers an empty batch for `serial_number`, unless one with a stamp at least `stamp` is
/// registered. `device_code` selects the fault catalog (1 the hand, 17 the glove).
void start_soft_limit_batch(std::string_view serial_number, std::uint64_t stamp,
                            std::uint8_t device_code);
/// Appends a hit of the registered stamp; the 128th empties the batch into a summary.
std::optional<JointSoftLimit> push_soft_limit_hit(std::string_view serial_number,
                                                  std::uint64_t stamp, SoftLimitRecord record);
/// Empties the batch of the registered stamp into a summary (none when it held no hit).
std::optional<JointSoftLimit> flush_soft_limit_batch(std::string_view serial_number,
                                                     std::uint64_t stamp);
/// Removes the batch whatever its stamp and summarises what it held.
std::optional<JointSoftLimit> take_soft_limit_batch(std::string_view serial_number);

/// The summary of `records` (stable-sorted by node id); none without records or when the
/// catalog of `device_code` has no "SoftLimitHit" entry.
std::optional<JointSoftLimit> summarize_soft_limit_hits(std::uint8_t device_code,
                                                        std::vector<SoftLimitRecord> records);

}  // namespace ovix::sdk
