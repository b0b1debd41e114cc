#pragma once

// `tactile_point_cloud`: for each `hand_skeleton` message the glove's hand mesh skinned to the
// skeleton, every taxel placed on its mesh vertex with the pressure of the cached `tactile_zones`
// frame nearest in time.

#include "sdk/device/glove/handlers/handler_loop.hpp"

namespace ovix::sdk::glove {

VirtualHandlerSpawnFn tactile_point_cloud_handler();

}  // namespace ovix::sdk::glove
