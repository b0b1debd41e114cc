#pragma once

// Per-type exceptions of the typed client routines, as traits of the value type.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/schema/types/joint_command.hpp"

namespace ovix::client {

/// The byte vector also accepts a raw little-endian resource of any declared schema id (typed
/// GET, SET and subscribe; not the publisher).
template <class T>
inline constexpr bool kAcceptsAnyRawResource = std::is_same_v<T, std::vector<std::uint8_t>>;

/// The one type written with `set_with_reply` (the hand's control modes).
template <class T>
inline constexpr bool kHasSetWithReply = std::is_same_v<T, core::ControlModeVec>;

/// The one type with a typed publisher (joint command frames).
template <class T>
inline constexpr bool kHasTypedPublisher = std::is_same_v<T, core::JointCommandFrame>;

}  // namespace ovix::client
