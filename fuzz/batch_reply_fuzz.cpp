// Feeds arbitrary bytes to the check of a hand's batch reply to a control-mode SET: it may
// refuse them, but never crash or read past them, and an accepted reply is consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sdk/device/hand2/hand2_joints.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto result = ovix::sdk::check_batch_reply(bytes);
  if (result && result->size() > ovix::sdk::kHand2Joints) std::abort();
  return 0;
}
