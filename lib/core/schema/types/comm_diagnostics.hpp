#pragma once

// Communication diagnostics of the second-generation hand: per-finger bus counters and the host
// link summary. Arrays of 5 are indexed by finger, thumb first, and carry no length on the wire.

#include <array>
#include <cstdint>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Transfer counters of one slot.
struct TransferStats {
  /// Transfers sent.
  std::uint32_t tx_total = 0;
  /// Transfers that timed out.
  std::uint32_t timeout_total = 0;
  /// Transfers per second.
  std::uint16_t tx_per_sec = 0;
  /// Share of transfers that timed out, percent.
  std::uint8_t timeout_rate_pct = 0;
};
OVIX_FIELDS(TransferStats, tx_total, timeout_total, tx_per_sec, timeout_rate_pct);

/// One node on a finger bus.
struct NodeDiagnostics {
  /// Kind of node in this slot, as the device codes it.
  std::uint8_t node_type = 0;
  /// Whether the node answers (non-zero: online).
  std::uint8_t online = 0;
  /// Time since the node last answered, milliseconds.
  std::uint32_t ms_since_last_response = 0;
  /// Requests sent to the node.
  std::uint32_t request_total = 0;
  /// Good responses received.
  std::uint32_t response_ok_total = 0;
  /// Requests that timed out.
  std::uint32_t timeout_total = 0;
  /// Share of requests answered, percent.
  std::uint8_t response_rate_pct = 0;
  /// Requests per second.
  std::uint16_t request_per_sec = 0;
};
OVIX_FIELDS(NodeDiagnostics, node_type, online, ms_since_last_response, request_total,
            response_ok_total, timeout_total, response_rate_pct, request_per_sec);

/// The serial bus of one finger.
struct FingerCommunicationDiagnostics {
  /// Frames sent.
  std::uint32_t tx_frame_total = 0;
  /// Frames received.
  std::uint32_t rx_frame_total = 0;
  /// Bytes sent.
  std::uint32_t tx_byte_total = 0;
  /// Bytes received.
  std::uint32_t rx_byte_total = 0;
  /// Received frames that failed the CRC check.
  std::uint32_t crc_error_total = 0;
  /// Received frames that could not be parsed.
  std::uint32_t frame_format_error_total = 0;
  /// UART hardware errors.
  std::uint32_t uart_hw_error_total = 0;
  /// Frames sent per second.
  std::uint16_t tx_frame_per_sec = 0;
  /// Frames received per second.
  std::uint16_t rx_frame_per_sec = 0;
  /// Send rate, kilobits per second.
  std::uint32_t tx_kbps = 0;
  /// Receive rate, kilobits per second.
  std::uint32_t rx_kbps = 0;
  /// Errors per second.
  std::uint16_t error_per_sec = 0;
  /// Transfer counters, five slots.
  std::array<TransferStats, 5> transfer_stats{};
  /// Request statistics of the nodes on the bus, five slots.
  std::array<NodeDiagnostics, 5> nodes{};
};
OVIX_FIELDS(FingerCommunicationDiagnostics, tx_frame_total, rx_frame_total, tx_byte_total,
            rx_byte_total, crc_error_total, frame_format_error_total, uart_hw_error_total,
            tx_frame_per_sec, rx_frame_per_sec, tx_kbps, rx_kbps, error_per_sec, transfer_stats,
            nodes);

/// Communication counters of the whole hand.
struct HandCommunicationDiagnostics {
  static constexpr SchemaId kSchemaId = 282;
  /// One per finger, thumb to pinky.
  std::array<FingerCommunicationDiagnostics, 5> fingers{};
};
OVIX_FIELDS(HandCommunicationDiagnostics, fingers);

/// The host link's communication summary.
struct Hand2CommSummary {
  static constexpr SchemaId kSchemaId = 338;
  /// Age of the summary, milliseconds.
  std::uint16_t age_ms = 0;
  /// Bit mask of the fingertip tactile nodes that answer.
  std::uint8_t tactile_online_mask = 0;
  /// Stream frames received end to end.
  std::uint32_t e2e_received = 0;
  /// Stream frames lost (gaps in the sequence numbers).
  std::uint32_t e2e_lost = 0;
  /// Stream frames received out of order.
  std::uint16_t e2e_reordered = 0;
  /// Duplicated stream frames.
  std::uint16_t e2e_duplicates = 0;
  /// Loss over the recent window, percent × 100.
  std::uint16_t e2e_window_loss_x100 = 0;
  /// Requests sent.
  std::uint32_t rpc_total = 0;
  /// Requests retried.
  std::uint16_t rpc_retries = 0;
  /// Requests that timed out.
  std::uint16_t rpc_timeouts = 0;
  /// Failed reads of the communication diagnostics.
  std::uint16_t comm_get_failures = 0;
  /// Response rate of each finger's fingertip tactile node, percent, thumb to pinky.
  std::array<std::uint8_t, 5> tactile_response_rate_pct{};
  /// Timeouts of each finger's fingertip tactile node, thumb to pinky.
  std::array<std::uint32_t, 5> tactile_timeout_total{};
  /// Frames dropped on the host side by the SDK's receive queue.
  std::uint32_t sdk_dropped = 0;
};
OVIX_FIELDS(Hand2CommSummary, age_ms, tactile_online_mask, e2e_received, e2e_lost, e2e_reordered,
            e2e_duplicates, e2e_window_loss_x100, rpc_total, rpc_retries, rpc_timeouts,
            comm_get_failures, tactile_response_rate_pct, tactile_timeout_total, sdk_dropped);

}  // namespace ovix::core
