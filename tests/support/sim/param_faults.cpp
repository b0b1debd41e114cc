/*
 * Bends the device's traffic to the options' faults: it builds realtime frames with fault codes or
 * no joints, picks out the write to drop, and counts stream messages until the streams or the
 * whole device fall silent. The text parser at the end reads one joint fault and stands apart from
 * the class's state.
 */
#include "param_faults.hpp"

#include <charconv>

#include "core/compact/compact.hpp"
#include "values.hpp"

namespace ovix::sim {
namespace {

bool parse_uint(std::string_view text, unsigned long& out) {
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal and refused at the 'x';
  // "0x1F" gives 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::vector<std::uint8_t> ParamFaults::realtime_message(std::uint32_t seq,
                                                        std::uint64_t timestamp_us) const {
  core::RealtimeStreamFrame frame = realtime_frame(seq, timestamp_us);
  if (options_.invalid_frames) {
    frame.joints.clear();
    frame.num_joints = 0;
  }
  for (const JointFault& fault : options_.joint_faults) {
    for (core::RealtimeStreamEntry& joint : frame.joints) {
      if (joint.nid == fault.nid) joint.error_code_current = fault.code;
    }
  }
  return core::compact_to_bytes(frame);
}

bool ParamFaults::drops_write(const std::string& full_path) const {
  return options_.drop_on_set && *options_.drop_on_set == full_path;
}

bool ParamFaults::drops_writes() const { return options_.drop_on_set.has_value(); }

ParamFaults::StreamStep ParamFaults::next_stream_message() {
  // The full silence is tested first, so it wins when both limits are reached. With a limit of 3,
  // three messages are sent and the fourth is held back; the count then stops, so the answer stays
  // the same.
  if (options_.silent_after_streamed && stream_messages_ >= *options_.silent_after_streamed) {
    return StreamStep::GoSilent;
  }
  if (options_.streams_silent_after && stream_messages_ >= *options_.streams_silent_after) {
    return StreamStep::Drop;
  }
  ++stream_messages_;
  return StreamStep::Send;
}

bool parse_joint_fault(const std::string& text, JointFault& out) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  unsigned long nid = 0;
  unsigned long code = 0;
  if (!parse_uint(std::string_view(text).substr(0, colon), nid) ||
      !parse_uint(std::string_view(text).substr(colon + 1), code) || nid == 0 || nid > 255 ||
      code > 0xFFFF) {
    return false;
  }
  out.nid = static_cast<std::uint8_t>(nid);
  out.code = static_cast<std::uint16_t>(code);
  return true;
}

}  // namespace ovix::sim
