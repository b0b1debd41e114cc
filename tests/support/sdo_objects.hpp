#pragma once

// Object addresses of the hand's joints for tests of the SDO paths.

#include <cstdint>
#include <vector>

#include "hand/device/sdo.hpp"

namespace ovix::test {

/// The addresses of the U32 object `index`/`sub` on every joint.
inline std::vector<hand::SdoAddress> joint_objects(std::uint16_t index, std::uint8_t sub) {
  return hand::joint_object_addresses({index, sub, hand::SdoDataType::U32});
}

}  // namespace ovix::test
