#pragma once

// Work a thread takes on itself instead of waking another thread for it.
//
// A thread that passes each incoming message on to consumers that run on another runtime wakes
// that runtime once for every message: on a machine whose idle cores sleep, each wake costs
// both threads more than the consumer's own work. A thread that holds a `LocalTurns` while it
// passes messages on keeps the work handed to an executor that allows it (one whose `execute`
// hands its work to `LocalTurns::keep_or`, as `TakesLocalTurns` does), and runs it itself at the
// scope's `run()`: after the scope's own code, outside every lock that code held, in the order
// handed.

#include <asio/execution.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace ovix::base {

class LocalTurns {
 public:
  /// One piece of kept work: run here, or handed back to its own executor.
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
    virtual void hand_back() = 0;
  };

  /// Runs at most this many pieces at one scope's end; the rest goes back to its executors, so
  /// that a consumer that keeps finding work cannot hold the thread.
  static constexpr std::size_t kMostRun = 256;

  /// Opens the thread's scope; inside an open one, it adds nothing (the outer one runs it all).
  LocalTurns() noexcept;
  /// Closes the scope; work still kept (a `run` that did not come, or stopped at an exception)
  /// goes back to its executors.
  ~LocalTurns();
  /// Runs what was kept, and what that work hands on meanwhile, then closes the scope. An
  /// exception of a piece of work leaves here, as it would have left its executor's run.
  void run();
  LocalTurns(const LocalTurns&) = delete;
  LocalTurns& operator=(const LocalTurns&) = delete;

  /// Whether the calling thread holds an open scope that still takes work.
  static bool open() noexcept;
  /// `function` kept while a scope is open, else handed to `hand_back(function)` at once.
  template <class Function, class HandBack>
  static void keep_or(Function&& function, HandBack&& hand_back) {
    if (!open()) {
      std::forward<HandBack>(hand_back)(std::forward<Function>(function));
      return;
    }
    keep(std::make_unique<Kept<std::decay_t<Function>, std::decay_t<HandBack>>>(
        std::forward<Function>(function), std::forward<HandBack>(hand_back)));
  }

 private:
  /// Keeps `work` for the end of the calling thread's scope; only while `open()`.
  static void keep(std::unique_ptr<Work> work);

  /// Storage for kept work, from the calling thread's own blocks freed before (a piece is
  /// made and freed on the thread that keeps it), so that a thread keeping piece after piece
  /// does not allocate for them.
  static void* allocate_work(std::size_t bytes);
  static void free_work(void* work, std::size_t bytes) noexcept;

  template <class Function, class HandBack>
  struct Kept final : Work {
    static void* operator new(std::size_t bytes) {
      static_assert(alignof(Kept) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
      return allocate_work(bytes);
    }
    static void operator delete(void* work, std::size_t bytes) noexcept { free_work(work, bytes); }
    Kept(Function f, HandBack b) : function(std::move(f)), back(std::move(b)) {}
    void run() override { std::move(function)(); }
    void hand_back() override { std::move(back)(std::move(function)); }
    Function function;
    HandBack back;
  };

  bool owns_;  ///< whether this object opened the thread's scope and it is not over yet
};

/// `Inner` whose work, handed to it from a thread that holds an open `LocalTurns`, runs on that
/// thread at the scope's `run()`; from anywhere else it goes to `Inner` as before.
template <class Inner>
class TakesLocalTurns {
 public:
  explicit TakesLocalTurns(const Inner& inner) : inner_(inner) {}

  template <class Property,
            class = std::enable_if_t<asio::can_query<const Inner&, Property>::value>>
  decltype(auto) query(const Property& property) const {
    return asio::query(inner_, property);
  }
  template <class Property,
            class = std::enable_if_t<asio::can_require<const Inner&, Property>::value>>
  auto require(const Property& property) const {
    return TakesLocalTurns<std::decay_t<decltype(asio::require(inner_, property))>>(
        asio::require(inner_, property));
  }
  template <class Function>
  void execute(Function&& function) const {
    LocalTurns::keep_or(std::forward<Function>(function), [inner = inner_](auto&& f) {
      asio::execution::execute(inner, std::forward<decltype(f)>(f));
    });
  }
  friend bool operator==(const TakesLocalTurns& a, const TakesLocalTurns& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const TakesLocalTurns& a, const TakesLocalTurns& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

}  // namespace ovix::base
