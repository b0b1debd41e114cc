/*
 * Keeps texts distinct by a linear search under the list's mutex and copies them out under the
 * same mutex, so a reader never meets a half-made append.
 */
#include "sdk/runtime/warning_list.hpp"

#include <algorithm>

namespace ovix::sdk {

void push_unique_locked(WarningList& list, std::string text) {
  std::lock_guard lock(list.mutex);
  if (std::find(list.items.begin(), list.items.end(), text) != list.items.end()) return;
  list.items.push_back(std::move(text));
}

std::vector<std::string> warnings_snapshot(WarningList& list) {
  std::lock_guard lock(list.mutex);
  return list.items;
}

}  // namespace ovix::sdk
