#pragma once

// Environment changes that a test makes and undoes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovix::test {

/// Sets (a value) or removes (std::nullopt) environment variables for the life of the object;
/// the destructor gives each variable back the value it had before the first change, in
/// reverse order. Not for tests that run threads reading the environment meanwhile.
class ScopedEnv {
 public:
  using Change = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv() = default;
  explicit ScopedEnv(const std::vector<Change>& changes);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  /// Sets `name` to `value`, or removes it when `value` is std::nullopt.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<Change> saved_;
};

}  // namespace ovix::test
