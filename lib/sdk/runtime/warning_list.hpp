#pragma once

// The duplicate-free warning list of a calibration recording run.

#include <mutex>
#include <string>
#include <vector>

namespace ovix::sdk {

/// Warnings in insertion order, no two equal; any thread may add.
struct WarningList {
  std::mutex mutex;
  std::vector<std::string> items;
};

/// Appends `text` unless an equal entry (byte for byte) is listed; test and append happen
/// under one hold of the list's mutex.
void push_unique_locked(WarningList& list, std::string text);

/// A copy of the entries.
std::vector<std::string> warnings_snapshot(WarningList& list);

}  // namespace ovix::sdk
