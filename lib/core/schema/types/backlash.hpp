#pragma once

// Backlash estimator and load-spectrum types. The host carries sizes, offsets, CRCs and status
// codes without checking or interpreting them.

#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Thresholds of the backlash estimator.
struct BacklashConfig {
  static constexpr SchemaId kSchemaId = 580;
  /// Index of the first bin of the estimate (signed).
  std::int16_t first_bin = 0;
  /// Number of bins.
  std::uint16_t bin_count = 0;
  /// Lower speed limit.
  float speed_min = 0;
  /// Upper speed limit.
  float speed_max = 0;
  /// Upper acceleration limit.
  float acceleration_max = 0;
  /// Follow ratio threshold.
  float follow_ratio = 0;
  /// Upper limit of the zero residual, A.
  float zero_residual_max_a = 0;
  /// Lower torque limit for distal joints.
  float distal_tau_min = 0;
  /// Upper torque limit for distal joints.
  float distal_tau_max = 0;
  /// Lower torque limit for proximal joints.
  float proximal_tau_min = 0;
  /// Upper torque limit for proximal joints.
  float proximal_tau_max = 0;
  /// Upper torque limit for the joints of the group named g1316.
  float g1316_tau_max = 0;
  /// Minimum number of samples.
  std::uint32_t min_samples = 0;
  /// Minimum number of comparable bins.
  std::uint16_t min_comparable_bins = 0;
  /// Upper limit of the figure named se, distal joints.
  float distal_se_max = 0;
  /// Upper limit of the figure named se, proximal joints.
  float proximal_se_max = 0;
  /// Upper limit of the figure named mad, distal joints.
  float distal_mad_max = 0;
  /// Upper limit of the figure named mad, proximal joints.
  float proximal_mad_max = 0;
  /// Lower limit of the speed ratio.
  float speed_ratio_min = 0;
  /// Upper limit of the speed ratio.
  float speed_ratio_max = 0;
};
OVIX_FIELDS(BacklashConfig, first_bin, bin_count, speed_min, speed_max, acceleration_max,
            follow_ratio, zero_residual_max_a, distal_tau_min, distal_tau_max, proximal_tau_min,
            proximal_tau_max, g1316_tau_max, min_samples, min_comparable_bins, distal_se_max,
            proximal_se_max, distal_mad_max, proximal_mad_max, speed_ratio_min, speed_ratio_max);

/// A configuration sent to the device.
struct BacklashConfigUpdate {
  static constexpr SchemaId kSchemaId = 578;
  /// Revision number of this configuration.
  std::uint16_t revision = 0;
  /// Slice from which the configuration applies.
  std::uint16_t apply_slice = 0;
  /// The configuration.
  BacklashConfig config;
};
OVIX_FIELDS(BacklashConfigUpdate, revision, apply_slice, config);

/// State of the estimator and of its store.
struct BacklashStatus {
  static constexpr SchemaId kSchemaId = 579;
  /// Status code of the estimator.
  std::uint8_t status = 0;
  /// Generation of the estimator's data.
  std::uint64_t generation = 0;
  /// Current slice.
  std::uint16_t slice_id = 0;
  /// Revision of the configuration in force.
  std::uint16_t config_revision = 0;
  /// Power-on time, ms.
  std::uint64_t power_on_ms = 0;
  /// Age of the last checkpoint, ms.
  std::uint32_t checkpoint_age_ms = 0;
  /// Count of failed reads.
  std::uint32_t read_failures = 0;
  /// Count of failed flash operations.
  std::uint32_t flash_failures = 0;
  /// Joints with valid data (count or set, as the firmware defines).
  std::uint32_t valid_joints = 0;
};
OVIX_FIELDS(BacklashStatus, status, generation, slice_id, config_revision, power_on_ms,
            checkpoint_age_ms, read_failures, flash_failures, valid_joints);

/// Counters of the estimator, all u32.
struct BacklashDiagnostics {
  static constexpr SchemaId kSchemaId = 581;
  /// Accepted count.
  std::uint32_t accepted = 0;
  /// Rejected count.
  std::uint32_t rejected = 0;
  /// Dropped count.
  std::uint32_t dropped = 0;
  /// Overflow count.
  std::uint32_t overflow = 0;
  /// Discontinuity count.
  std::uint32_t discontinuities = 0;
  /// Frozen-token count.
  std::uint32_t frozen_token = 0;
};
OVIX_FIELDS(BacklashDiagnostics, accepted, rejected, dropped, overflow, discontinuities,
            frozen_token);

/// One exchange of the chunked read-out of a backlash data set.
struct BacklashExportExchange {
  static constexpr SchemaId kSchemaId = 576;
  /// Identifier of the read-out request.
  std::uint32_t request_id = 0;
  /// Generation of the data being read.
  std::uint64_t generation = 0;
  /// Which data set is read.
  std::uint8_t dataset = 0;
  /// Byte offset of the window within the data set.
  std::uint32_t offset = 0;
  /// Length of the window in bytes.
  std::uint16_t len = 0;
  /// Status code of the exchange.
  std::uint8_t status = 0;
  /// Size of the whole data set in bytes.
  std::uint32_t total_bytes = 0;
  /// CRC-32 of the whole data set.
  std::uint32_t crc32 = 0;
};
OVIX_FIELDS(BacklashExportExchange, request_id, generation, dataset, offset, len, status,
            total_bytes, crc32);

/// One chunk of a backlash data set. Its first six fields are those of `BacklashExportExchange`, in
/// the same order and with the same types; a chunk carries the bytes where the exchange carries the
/// totals.
struct BacklashExportChunk {
  static constexpr SchemaId kSchemaId = 577;
  /// Identifier of the read-out request.
  std::uint32_t request_id = 0;
  /// Generation of the data.
  std::uint64_t generation = 0;
  /// Which data set.
  std::uint8_t dataset = 0;
  /// Byte offset of this chunk within the data set.
  std::uint32_t offset = 0;
  /// Length of this chunk in bytes.
  std::uint16_t len = 0;
  /// Status code of the chunk.
  std::uint8_t status = 0;
  /// The bytes of the chunk.
  std::vector<std::uint8_t> payload;
};
OVIX_FIELDS(BacklashExportChunk, request_id, generation, dataset, offset, len, status, payload);

/// A request for one window of a load-spectrum snapshot.
struct LoadSpectrumSnapshotReq {
  static constexpr SchemaId kSchemaId = 554;
  /// Sequence number of the snapshot asked for.
  std::uint32_t seq = 0;
  /// Byte offset of the window within the snapshot data.
  std::uint32_t offset = 0;
  /// Length of the window in bytes.
  std::uint16_t len = 0;
};
OVIX_FIELDS(LoadSpectrumSnapshotReq, seq, offset, len);

/// The description of a stored snapshot.
struct LoadSpectrumSnapshotHead {
  static constexpr SchemaId kSchemaId = 556;
  /// Status code.
  std::uint8_t status = 0;
  /// Storage slot of the snapshot.
  std::uint16_t slot = 0;
  /// Version of the snapshot header.
  std::uint16_t header_version = 0;
  /// Version of the layout of the snapshot data.
  std::uint16_t schema_ver = 0;
  /// Sequence number of the snapshot.
  std::uint32_t seq = 0;
  /// Tick count of the snapshot, in the device's time base.
  std::uint64_t ticks = 0;
  /// Size of the snapshot data in bytes.
  std::uint32_t data_bytes = 0;
  /// CRC-32 of the snapshot data.
  std::uint32_t data_crc32 = 0;
  /// Session bytes of the snapshot, as the device sets them.
  std::vector<std::uint8_t> session;
};
OVIX_FIELDS(LoadSpectrumSnapshotHead, status, slot, header_version, schema_ver, seq, ticks,
            data_bytes, data_crc32, session);

/// One window of snapshot data.
struct LoadSpectrumSnapshotChunk {
  static constexpr SchemaId kSchemaId = 555;
  /// Status code of the chunk.
  std::uint8_t status = 0;
  /// Sequence number of the snapshot.
  std::uint32_t seq = 0;
  /// Byte offset of this window within the snapshot data.
  std::uint32_t offset = 0;
  /// Length of this window in bytes.
  std::uint16_t len = 0;
  /// The bytes of the window.
  std::vector<std::uint8_t> payload;
};
OVIX_FIELDS(LoadSpectrumSnapshotChunk, status, seq, offset, len, payload);

}  // namespace ovix::core
