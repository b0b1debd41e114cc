#include "base/local_turns.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "support/allocation_count.hpp"

namespace ovix::base {
namespace {

// A strand over `io` that takes local turns, and what its work wrote, in order.
struct Fixture {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(TakesLocalTurns(io.get_executor()));
  std::vector<std::string> log;

  void post(std::string text) {
    asio::post(strand, [this, text = std::move(text)] { log.push_back(text); });
  }
};

TEST(LocalTurns, WorkHandedInAScopeRunsOnItsThreadAtRunAndNotOnTheRuntime) {
  Fixture f;
  {
    LocalTurns turns;
    f.post("a");
    f.post("b");
    f.log.push_back("scope");  // the scope's own code comes first
    turns.run();
  }
  EXPECT_EQ(f.log, (std::vector<std::string>{"scope", "a", "b"}));
  // Nothing was left for the runtime's thread.
  EXPECT_EQ(f.io.poll(), 0u);
}

TEST(LocalTurns, ScopeAfterScopeOnARuntimesThreadAllocatesNothingForTheKeptWork) {
  Fixture f;
  std::size_t ran = 0;
  auto scope = [&] {
    LocalTurns turns;
    for (int i = 0; i < 3; ++i) asio::post(f.strand, [&ran] { ++ran; });
    turns.run();
  };
  std::optional<std::size_t> allocated;
  // On the runtime's thread, where asio recycles its own blocks for the posts.
  asio::post(f.io, [&] {
    for (int i = 0; i < 8; ++i) scope();
    const std::size_t before = t_allocations;
    for (int i = 0; i < 100; ++i) scope();
    allocated = t_allocations - before;
  });
  f.io.run();
  EXPECT_EQ(ran, 108u * 3);
  ASSERT_TRUE(allocated);
  EXPECT_EQ(*allocated, 0u);
}

TEST(LocalTurns, WithoutAScopeWorkGoesToTheRuntimeAsBefore) {
  Fixture f;
  f.post("a");
  EXPECT_TRUE(f.log.empty());
  EXPECT_FALSE(LocalTurns::open());
  f.io.poll();
  EXPECT_EQ(f.log, std::vector<std::string>{"a"});
}

TEST(LocalTurns, WorkHandedOnByKeptWorkRunsInTheSameRunInOrder) {
  Fixture f;
  {
    LocalTurns turns;
    asio::post(f.strand, [&] {
      f.log.push_back("first");
      f.post("handed on");  // the strand's next turn, queued while it runs
    });
    f.post("second");
    turns.run();
  }
  EXPECT_EQ(f.log, (std::vector<std::string>{"first", "second", "handed on"}));
  EXPECT_EQ(f.io.poll(), 0u);
}

TEST(LocalTurns, AnInnerScopeLeavesItsWorkToTheOuterOne) {
  Fixture f;
  LocalTurns outer;
  {
    LocalTurns inner;
    f.post("a");
    inner.run();
    EXPECT_TRUE(f.log.empty());
  }
  EXPECT_TRUE(LocalTurns::open());
  outer.run();
  EXPECT_EQ(f.log, std::vector<std::string>{"a"});
  EXPECT_FALSE(LocalTurns::open());
}

TEST(LocalTurns, WorkBeyondTheMostOneScopeRunsGoesBackToItsRuntimeInOrder) {
  asio::io_context io;
  const TakesLocalTurns executor(io.get_executor());
  std::vector<std::size_t> ran_here, ran_there;
  std::vector<std::size_t>* into = &ran_here;
  const std::size_t total = LocalTurns::kMostRun + 40;
  {
    LocalTurns turns;
    for (std::size_t i = 0; i < total; ++i) {
      asio::execution::execute(executor, [&into, i] { into->push_back(i); });
    }
    turns.run();
  }
  ASSERT_EQ(ran_here.size(), LocalTurns::kMostRun);
  for (std::size_t i = 0; i < ran_here.size(); ++i) EXPECT_EQ(ran_here[i], i);
  into = &ran_there;
  io.poll();
  ASSERT_EQ(ran_there.size(), total - LocalTurns::kMostRun);
  for (std::size_t i = 0; i < ran_there.size(); ++i) {
    EXPECT_EQ(ran_there[i], LocalTurns::kMostRun + i);
  }
}

TEST(LocalTurns, AnExceptionLeavesRunAndTheRestGoesBackToItsRuntime) {
  asio::io_context io;
  const TakesLocalTurns executor(io.get_executor());
  std::vector<std::string> log;
  {
    LocalTurns turns;
    asio::execution::execute(executor, [&] { log.push_back("a"); });
    asio::execution::execute(executor, [] { throw std::runtime_error("boom"); });
    asio::execution::execute(executor, [&] { log.push_back("c"); });
    EXPECT_THROW(turns.run(), std::runtime_error);
    EXPECT_FALSE(LocalTurns::open());
  }
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
}

TEST(LocalTurns, AScopeLeftWithoutRunHandsItsWorkBack) {
  Fixture f;
  {
    LocalTurns turns;
    f.post("a");
  }
  EXPECT_FALSE(LocalTurns::open());
  EXPECT_TRUE(f.log.empty());
  f.io.poll();
  EXPECT_EQ(f.log, std::vector<std::string>{"a"});
}

TEST(LocalTurns, AScopeThatHasRunLeavesALaterScopeOpen) {
  Fixture f;
  std::optional<LocalTurns> first(std::in_place);
  first->run();
  LocalTurns second;  // opened while the first, over, still exists
  f.post("a");
  first.reset();
  EXPECT_TRUE(LocalTurns::open());
  second.run();
  EXPECT_EQ(f.log, std::vector<std::string>{"a"});
  EXPECT_EQ(f.io.poll(), 0u);
}

// The use it is made for: a task on the strand waits for a channel, and a thread that holds a
// scope sends; the task takes the message on the sending thread, with the runtime never run.
TEST(LocalTurns, ATaskWaitingOnAChannelTakesTheMessageOnTheThreadThatSentIt) {
  asio::io_context io;
  auto [tx, rx] = channel::make_broadcast<int>(8);
  std::vector<std::pair<int, std::thread::id>> got;
  asio::co_spawn(
      asio::make_strand(TakesLocalTurns(io.get_executor())),
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        // Four messages, then the task ends (none is left parked on the context).
        while (got.size() < 4) {
          auto item = co_await rx.async_recv(asio::use_awaitable);
          if (!item) co_return;
          got.emplace_back(*item, std::this_thread::get_id());
        }
      },
      asio::detached);
  io.poll();  // the task starts and waits
  ASSERT_TRUE(got.empty());
  std::thread::id sender;
  std::thread([&] {
    sender = std::this_thread::get_id();
    for (int i = 1; i <= 3; ++i) {
      LocalTurns turns;
      ASSERT_TRUE(tx.send(i));
      turns.run();
    }
  }).join();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, i + 1);
    EXPECT_EQ(got[i].second, sender);
  }
  // A send without a scope wakes the runtime as before.
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(got.size(), 3u);
  io.poll();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back().second, std::this_thread::get_id());
}

}  // namespace
}  // namespace ovix::base
