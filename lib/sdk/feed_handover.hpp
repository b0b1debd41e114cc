#pragma once

// One stream of a device fed by its links one after another. A link replaced by another to
// the same device keys (a re-attach to the bridge that shares the device) goes on receiving
// until it is let go of, and the new link receives the same messages from the moment it is
// opened: for a moment both deliver them. The handover passes each message on once, in order,
// and loses none: the earlier link goes on feeding until the later one delivers a message the
// earlier did not pass on since the later one was opened; from then on only the later link's
// messages pass.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "client/message/command.hpp"

namespace ovix::sdk {

class FeedHandover {
 public:
  /// The turn of a link about to be opened (0 for the first). From a later turn on, what the
  /// current link passes on is remembered until a later link takes over.
  std::uint64_t next_turn();
  /// Whether `message`, delivered by the link of `turn`, is passed on. Not synchronised:
  /// callers whose links deliver on different threads call it under `mutex`, and pass the
  /// message on before they let go of it, so that the order holds.
  bool admit(std::uint64_t turn, const client::StreamBytes& message);
  std::mutex mutex;

 private:
  /// More messages than two links of one process's session overlap while the earlier is let go
  /// of; a later link whose first messages were all passed on already takes over after them.
  static constexpr std::size_t kRemembered = 256;
  std::atomic<std::uint64_t> issued_{0};
  std::uint64_t current_ = 0;
  std::deque<client::StreamBytes> remembered_;  ///< what the current link passed on lately
  std::optional<std::size_t> expected_;         ///< where the later link's next duplicate would be
};

}  // namespace ovix::sdk
