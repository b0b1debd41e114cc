#pragma once

// Test helper: installs a logger that keeps every record, for assertions on log texts.
// Header-only, so that any test binary can use it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace ovix::test {

class LogCapture : public base::log::Logger {
 public:
  struct Line {
    base::log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    base::log::set_logger(this);
    base::log::set_max_level(base::log::Level::trace);
  }
  ~LogCapture() override {
    base::log::set_max_level(base::log::Level::off);
    base::log::set_logger(nullptr);
  }

  bool enabled(const base::log::Metadata&) const noexcept override { return true; }
  void log(const base::log::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// The messages of every record, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }
  /// Every message, one per line (for failure output).
  std::string all() const {
    std::string out;
    for (const auto& m : messages()) out += m + "\n";
    return out;
  }
  /// Whether some record's message equals `message` exactly.
  bool has(const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.message == message) return true;
    }
    return false;
  }
  /// Whether some record's message starts with `start`.
  bool has_prefix(std::string_view start) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.message.starts_with(start)) return true;
    }
    return false;
  }
  /// How many records' messages equal `message`.
  std::size_t count(const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.message == message ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace ovix::test
