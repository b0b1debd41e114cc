/*
 * Checks the quaternion product against worked values and the warning list for order, equality and
 * concurrent adds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "sdk/runtime/quaternion.hpp"
#include "sdk/runtime/warning_list.hpp"

namespace ovix::sdk {
namespace {

TEST(Quaternion, HamiltonProduct) {
  struct {
    QuatWxyz a, b, product;
  } cases[] = {
      {{1, 0, 0, 0}, {0.5f, -1, 2, 3}, {0.5f, -1, 2, 3}},
      {{0.5f, -1, 2, 3}, {1, 0, 0, 0}, {0.5f, -1, 2, 3}},
      {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}},   // i·j = k
      {{0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, -1}},  // j·i = -k
      {{0, 0, 1, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}},   // j·k = i
      {{0, 0, 0, 1}, {0, 0, 0, 1}, {-1, 0, 0, 0}},  // k·k = -1
      {{1, 2, 3, 4}, {5, 6, 7, 8}, {-60, 12, 30, 24}},
      {{2, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}},  // not normalised
  };
  // Exact comparison works because the inputs are small multiples of 0.5, which float adds and
  // multiplies here without rounding. In the seventh case w is 5 - 12 - 21 - 32 = -60.
  for (const auto& c : cases) EXPECT_EQ(quaternion_mul_wxyz(c.a, c.b), c.product);
}

TEST(WarningList, KeepsFirstOfEqualTextsInOrder) {
  WarningList list;
  // Six adds leave four entries: the second "b" and the last "a" are dropped, while "A" and "a "
  // are not byte-equal to "a" and stay.
  for (const char* w : {"b", "a", "b", "A", "a ", "a"}) push_unique_locked(list, w);
  EXPECT_EQ(warnings_snapshot(list), (std::vector<std::string>{"b", "a", "A", "a "}));
}

TEST(WarningList, RacingThreadsStoreOnce) {
  WarningList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each thread offers w0 to w19 ten times, so 1600 adds compete for 20 places.
      for (int i = 0; i < 200; ++i) push_unique_locked(list, "w" + std::to_string(i % 20));
    });
  }
  for (auto& t : threads) t.join();
  auto items = warnings_snapshot(list);
  // adjacent_find sees only neighbours, so equal texts must first be sorted together.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(std::adjacent_find(items.begin(), items.end()), items.end());
  EXPECT_EQ(items.size(), 20u);
}

}  // namespace
}  // namespace ovix::sdk
