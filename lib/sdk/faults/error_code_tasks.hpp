#pragma once

// The per-message work of the error-code monitoring tasks of a second-generation hand and of a
// glove: decode the code frame, derive the code events, write their lines to the error-code
// log and, every tenth frame, the still-active summary. The tasks around them (subscription,
// blocking start-up job, the glove's one-second polling) hand them one message at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/faults/code_tracking.hpp"
#include "sdk/faults/error_codes.hpp"
#include "sdk/faults/held_codes.hpp"

namespace ovix::sdk {

/// The device's telemetry identity: its serial number and the stamp of its registered
/// telemetry context. The code handlers hand every decoded frame to the device telemetry
/// sources with it, before the code events are derived.
struct CodeTelemetry {
  std::string serial;
  std::uint64_t session = 0;
};

class HandCodeStreamHandler {
 public:
  explicit HandCodeStreamHandler(std::string label,
                                 std::optional<CodeTelemetry> telemetry = std::nullopt)
      : label_(std::move(label)), telemetry_(std::move(telemetry)) {}

  /// One `hms_codes` message. Returns whether it decoded.
  bool on_message(std::span<const std::uint8_t> payload);
  void on_lag(std::uint64_t lost) const;
  void on_end(std::string_view reason) const;

  const CodeTrackerState& state() const noexcept { return state_; }

 private:
  std::string label_;
  std::optional<CodeTelemetry> telemetry_;
  CodeTrackerState state_;
};

class GloveCodeStreamHandler {
 public:
  /// `raised`: the glove's SDK-raised code set (may be null).
  GloveCodeStreamHandler(std::string label, std::shared_ptr<SdkRaisedCodes> raised,
                         std::optional<CodeTelemetry> telemetry = std::nullopt)
      : label_(std::move(label)), raised_(std::move(raised)), telemetry_(std::move(telemetry)) {}

  /// The "hms_history" reading: its events are written after the first frame's attach line.
  void seed_history(std::span<const std::uint8_t> payload);
  /// One `hms_codes` message, with the SDK-raised codes laid over it. Returns whether it
  /// decoded.
  bool on_message(std::span<const std::uint8_t> payload);
  /// A tick of the polling mode of a glove without `hms_codes`: the SDK-raised codes alone.
  void on_poll_tick();
  void on_lag(std::uint64_t lost) const;
  void on_end(std::string_view reason) const;

  const GloveErrorCodeState& state() const noexcept { return state_; }

 private:
  void process(const core::HmsCodesFrame& frame);

  std::string label_;
  std::shared_ptr<SdkRaisedCodes> raised_;
  std::optional<CodeTelemetry> telemetry_;
  HeldFaultTiming timing_;
  GloveErrorCodeState state_;
};

/// The messages of a hand's "mtbd_periods" stream: each decoded period frame goes to the
/// device telemetry's period source.
class MtbdPeriodStreamHandler {
 public:
  MtbdPeriodStreamHandler(std::string label, CodeTelemetry telemetry)
      : label_(std::move(label)), telemetry_(std::move(telemetry)) {}

  /// One message. Returns whether it decoded.
  bool on_message(std::span<const std::uint8_t> payload) const;
  void on_lag(std::uint64_t lost) const;
  void on_end(std::string_view reason) const;

 private:
  std::string label_;
  CodeTelemetry telemetry_;
};

/// "{} SDK error-code log attached without device hms_codes", at info, to the log and the file.
void log_glove_attached_without_codes(std::string_view label);

}  // namespace ovix::sdk
