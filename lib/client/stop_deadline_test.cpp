#include "client/stop_deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ovix::client {
namespace {

using namespace std::chrono_literals;

// The safety net decides only while a command's work runs and nothing holds it off, and in one
// step with them: a decision taken stands alone until it is taken back.
TEST(ForcedEnd, TheNetDecidesOnlyWhileTheWorkRunsWithNoHoldOpen) {
  EXPECT_FALSE(decide_forced_end()) << "no command's work runs";
  mark_command_work(true);
  {
    const PutBackScope put_back;
    EXPECT_FALSE(decide_forced_end()) << "a put-back is open";
  }
  {
    const ForcedEndHold wind_down;
    EXPECT_FALSE(decide_forced_end()) << "a wind-down is open";
  }
  ASSERT_TRUE(decide_forced_end());
  EXPECT_FALSE(decide_forced_end()) << "decided once";
  stand_down_forced_end();
  EXPECT_TRUE(command_work_running());
  mark_command_work(false);
  EXPECT_FALSE(command_work_running());
}

// What would begin once the net has decided (a put-back, a wind-down, the end of the command's
// work) waits for the net: it never begins under an end that is under way, and goes on in full
// when the net stands down.
TEST(ForcedEnd, WhatBeginsOnceTheNetDecidedWaitsForIt) {
  struct Row {
    const char* what;
    std::function<void()> begin;
  };
  const Row rows[] = {
      {"a put-back", [] { const PutBackScope put_back; }},
      {"a wind-down", [] { const ForcedEndHold wind_down; }},
      {"the end of the work", [] { mark_command_work(false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mark_command_work(true);
    ASSERT_TRUE(decide_forced_end());
    auto begun = std::make_shared<std::atomic<bool>>(false);
    std::thread other([begun, begin = row.begin] {
      begin();
      begun->store(true);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(begun->load()) << "it began while the net had decided";
    stand_down_forced_end();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!begun->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(begun->load()) << "it did not go on once the net stood down";
    if (begun->load()) {
      other.join();
    } else {
      other.detach();  // still waiting: the case has failed, and must not hang
    }
    mark_command_work(false);
  }
}

}  // namespace
}  // namespace ovix::client
