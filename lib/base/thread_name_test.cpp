/*
 * Names short-lived threads and reads the names back from the system.
 */
#include "base/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace ovix::base {
namespace {

std::string name_after(std::string_view name) {
  std::string seen;
  // A new thread leaves the test runner's own name alone, and `join` completes the write to `seen`
  // before it is read.
  std::thread([&] {
    name_this_thread(name);
    char buffer[64] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  }).join();
  return seen;
}

TEST(ThreadName, NamesTheCallingThreadCutToFifteenBytes) {
  // "telemetry-worker" has 16 bytes and loses its last.
  const std::pair<std::string_view, std::string> cases[] = {
      {"ovix-encoder", "ovix-encoder"},
      {"telemetry-worker", "telemetry-worke"},
      {"exactly-15-byte", "exactly-15-byte"},
  };
  for (const auto& [name, seen] : cases) EXPECT_EQ(name_after(name), seen) << name;
}

}  // namespace
}  // namespace ovix::base
