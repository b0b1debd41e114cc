#pragma once

// What the parameter and topic commands' tests ask of the simulated device: fault codes on the
// hand's joints (carried by its realtime frames, so that joint diagnostics show them), a write
// during which the device drops off the link, and streams that fall silent while the device
// still answers requests.

#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"

namespace ovix::sim {

/// The hand's realtime frames, faults and silences of the options.
class ParamFaults {
 public:
  explicit ParamFaults(const SimOptions& options) : options_(options) {}

  /// The realtime sample `seq`, compact-encoded, with the configured joint fault codes in the
  /// `error_code_current` of their joints.
  std::vector<std::uint8_t> realtime_message(std::uint32_t seq, std::uint64_t timestamp_us) const;

  /// Whether a SET of `full_path` is the one during which the device drops off: it is received
  /// and never answered, and the device answers nothing from then on.
  bool drops_write(const std::string& full_path) const;
  /// Whether any write is to be dropped (so that the paths need not be built otherwise).
  bool drops_writes() const;

  /// What becomes of a stream message about to be sent.
  enum class StreamStep : unsigned char {
    Send,
    Drop,      ///< streams fell silent; requests are still answered
    GoSilent,  ///< the device falls silent altogether from now on
  };
  /// Counts one stream message about to be sent against the two silences of the options.
  StreamStep next_stream_message();

 private:
  const SimOptions& options_;
  std::uint64_t stream_messages_ = 0;  ///< stream messages sent
};

/// Parses "NID:CODE" (decimal or 0x hex) of `--joint-fault`.
bool parse_joint_fault(const std::string& text, JointFault& out);

}  // namespace ovix::sim
