#pragma once

// Test support: a recording source the test scripts. Each step the test pushes is one
// receive's outcome (a message with its JSON text and optional source timestamp, an error, or
// the end); a receive with no step queued waits until the test pushes one, or ends when the
// test's script is closed. Drains are counted and take what is queued, as a source's drain
// does.

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel/queue.hpp"
#include "recording/sources/recording_source.hpp"

namespace ovix::test::recording {

using ovix::recording::RecordedMessage;
using ovix::recording::RecorderError;
using ovix::recording::RecvOutcome;

/// What the source counts for the test.
struct Counts {
  std::atomic<int> drains{0};
  std::atomic<int> receives{0};
};

/// What the test does with its scripted source while the recorder owns the source.
class Script {
 public:
  explicit Script(base::channel::QueueSender<RecvOutcome> steps, std::shared_ptr<Counts> counts)
      : steps_(std::move(steps)), counts_(std::move(counts)) {}

  void message(std::string json, std::optional<std::uint64_t> stamp = std::nullopt) {
    push(RecordedMessage{std::move(json), stamp});
  }
  void error(std::string text) { push(ovix::fail(RecorderError::encode(std::move(text)))); }
  void end() { push(std::optional<RecordedMessage>{}); }
  /// Ends the script: a receive with nothing queued ends the source.
  void close() { steps_.reset(); }
  int drains() const { return counts_->drains.load(); }
  /// Receives begun so far (the last one may still wait).
  int receives() const { return counts_->receives.load(); }

 private:
  void push(RecvOutcome step) {
    if (steps_) (void)steps_->try_send(std::move(step));
  }
  std::optional<base::channel::QueueSender<RecvOutcome>> steps_;
  std::shared_ptr<Counts> counts_;
};

class ScriptedSource final : public ovix::recording::RecordingSource {
 public:
  explicit ScriptedSource(base::channel::QueueReceiver<RecvOutcome> steps,
                          std::shared_ptr<Counts> counts)
      : steps_(std::move(steps)), counts_(std::move(counts)) {}

  asio::awaitable<RecvOutcome> recv() override {
    counts_->receives.fetch_add(1);
    auto step = co_await steps_.async_recv(asio::use_awaitable);
    if (!step) co_return std::optional<RecordedMessage>{};
    co_return std::move(*step);
  }
  void drain() override {
    counts_->drains.fetch_add(1);
    for (std::size_t i = 0; i < ovix::recording::kDrainAttempts; ++i) {
      if (!steps_.try_recv()) return;
    }
  }

 private:
  base::channel::QueueReceiver<RecvOutcome> steps_;
  std::shared_ptr<Counts> counts_;
};

/// A scripted source and its script; the queue holds up to `capacity` steps.
inline std::pair<std::unique_ptr<ScriptedSource>, Script> scripted_source(
    std::size_t capacity = 8192) {
  auto [tx, rx] = base::channel::make_queue<RecvOutcome>(capacity);
  auto counts = std::make_shared<Counts>();
  return {std::make_unique<ScriptedSource>(std::move(rx), counts), Script(std::move(tx), counts)};
}

}  // namespace ovix::test::recording
