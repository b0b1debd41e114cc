#pragma once

// Test helper: keeps every record logged while it lives, for assertions on log texts.
// Header-only, so that any test binary can use it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace ovix::test {

class LogCapture;

namespace detail {

/// The logger that captures install. The log layer may still hand a record to the logger it
/// loaded after that logger was replaced, so a logger must outlive every thread's last use of
/// it: this one lives for the whole process and passes each record to the capture attached now,
/// under a lock that a capture's end takes too, so no record reaches a capture that is gone.
class CaptureRouter final : public base::log::Logger {
 public:
  static CaptureRouter& instance() {
    static CaptureRouter* router = new CaptureRouter();  // never destroyed, as said above
    return *router;
  }
  void attach(LogCapture* capture) {
    std::lock_guard lock(mutex_);
    current_ = capture;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
  }
  inline bool enabled(const base::log::Metadata& m) const noexcept override;
  inline void log(const base::log::Record& r) noexcept override;

 private:
  mutable std::mutex mutex_;
  LogCapture* current_ = nullptr;
};

}  // namespace detail

/// Keeps every record logged while it lives (in any thread), for assertions on log texts.
class LogCapture : public base::log::Logger {
 public:
  struct Line {
    base::log::Level level;
    std::string target;
    std::string message;
    std::chrono::steady_clock::time_point at;  ///< when it was logged
  };

  LogCapture() { install(); }
  ~LogCapture() override { remove(); }

  /// Makes this capture the receiver of every record at every level again, after a test
  /// installed another logger for a while.
  void install() {
    detail::CaptureRouter::instance().attach(this);
    base::log::set_logger(&detail::CaptureRouter::instance());
    base::log::set_max_level(base::log::Level::Trace);
  }

  bool enabled(const base::log::Metadata&) const noexcept override { return true; }
  void log(const base::log::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back(
        {r.level, std::string(r.target), std::string(r.message), std::chrono::steady_clock::now()});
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
  /// When the first record whose message equals `message` was logged.
  std::optional<std::chrono::steady_clock::time_point> first_logged(
      const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.message == message) return l.at;
    }
    return std::nullopt;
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

 protected:
  struct Deferred {};
  /// For a subclass that admits only some records or acts on them: it calls `install()` at the
  /// end of its constructor and `remove()` first in its destructor, so that no record reaches
  /// it half built or half destroyed.
  explicit LogCapture(Deferred) {}
  /// Ends the capture: no record reaches it from now on.
  void remove() {
    base::log::set_max_level(base::log::Level::Off);
    base::log::set_logger(nullptr);
    detail::CaptureRouter::instance().detach();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

/// Keeps the warnings and errors logged while it lives.
class WarningCapture final : public LogCapture {
 public:
  WarningCapture() : LogCapture(Deferred{}) { install(); }
  ~WarningCapture() override { remove(); }
  bool enabled(const base::log::Metadata& m) const noexcept override {
    return m.level <= base::log::Level::Warn;
  }
};

// A capture may admit only some records (a test's subclass): it is asked, as a logger would be.
bool detail::CaptureRouter::enabled(const base::log::Metadata& m) const noexcept {
  std::lock_guard lock(mutex_);
  return current_ != nullptr && current_->enabled(m);
}

void detail::CaptureRouter::log(const base::log::Record& r) noexcept {
  std::lock_guard lock(mutex_);
  if (current_ != nullptr) current_->log(r);
}

}  // namespace ovix::test
