/*
 * Records each variable's value before its first change, then puts the recorded values back on
 * destruction.
 */
#include "support/env.hpp"

#include <stdlib.h>

#include <algorithm>

namespace ovix::test {

ScopedEnv::ScopedEnv(const std::vector<Change>& changes) {
  for (const auto& [name, value] : changes) set(name, value);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const bool seen =
      std::any_of(saved_.begin(), saved_.end(), [&](const Change& c) { return c.first == name; });
  // Setting A to 1 and then to 2 saves only what A held before the 1, so one entry restores it.
  if (!seen) {
    const char* old = ::getenv(name.c_str());
    // Copied now, since the setenv below may overwrite what `old` points to.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace ovix::test
