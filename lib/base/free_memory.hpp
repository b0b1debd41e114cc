#pragma once

namespace ovix::base {

/// Gives the pages of freed memory back to the system. The C library keeps an arena for each
/// thread that allocates, and keeps what is freed there for that arena's next user: threads
/// that start and end with each link (its connect thread, its workers) leave each an arena
/// whose freed pages stay resident. Called once a link's threads have been joined, so that a
/// process that replaces its links keeps a level footprint.
void give_back_free_memory() noexcept;

}  // namespace ovix::base
