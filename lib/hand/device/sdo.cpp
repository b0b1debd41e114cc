/*
 * Computes the object addresses of the hand's joints and words the errors of object operations.
 * `to_string` shares `in_flight_text` with outside callers, so the busy-object message has one
 * wording.
 */
#include "hand/device/sdo.hpp"

#include <fmt/format.h>

namespace ovix::hand {

std::string in_flight_text(SdoKey key) {
  // The sub-index is printed in decimal: index 0x2A00 with sub-index 16 reads `0x2A00.16`.
  return fmt::format("SDO object 0x{:04X}.{} already has an operation in flight", key.index,
                     key.sub_index);
}

std::vector<SdoAddress> joint_object_addresses(SdoAddress base) {
  std::vector<SdoAddress> out;
  out.reserve(20);
  for (unsigned finger = 0; finger < 5; ++finger) {
    for (unsigned joint = 0; joint < 4; ++joint) {
      // The last joint (finger 4, joint 3) lies 0x4300 above the base. The cast wraps larger sums,
      // so base 0xC000 gives 0x0300.
      const auto index =
          static_cast<std::uint16_t>(base.index + 0x2000 + 0x800 * finger + 0x100 * joint);
      out.push_back({index, base.sub_index, base.data_type});
    }
  }
  return out;
}

std::string to_string(const SdoError& error) {
  switch (error.kind) {
    case SdoError::Kind::NoReply: {
      // The first key reads like a debug-printed optional pair, both parts as 4 hex digits.
      const std::string first =
          error.keys.empty() ? std::string("None")
                             : fmt::format("Some(({:04X}, {:04X}))", error.keys.front().index,
                                           error.keys.front().sub_index);
      return fmt::format("no reply from {} object(s), first: {}", error.keys.size(), first);
    }
    case SdoError::Kind::InFlight:
      // An error without keys is shown as object 0x0000.0, since `front()` on an empty vector is
      // undefined.
      return in_flight_text(error.keys.empty() ? SdoKey{0, 0} : error.keys.front());
    case SdoError::Kind::TransportFailed:
      return "transport failed: " + to_string(error.transport);
  }
  return {};
}

}  // namespace ovix::hand
