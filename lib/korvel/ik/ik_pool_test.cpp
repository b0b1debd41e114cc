#include "korvel/ik/ik_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>

namespace ovix::korvel {
namespace {

TEST(IkPool, AThrowingJobFailsItsCallAndThePoolGoesOn) {
  IkPool pool;
  std::array<std::atomic<int>, IkPool::kThreads> ran{};
  auto failing = [&](std::size_t k) {
    ran[k].fetch_add(1);
    if (k == 2) throw std::runtime_error("finger 2 failed");
    if (k == 4) throw std::logic_error("finger 4 failed");
  };
  try {
    pool.run(failing);
    FAIL() << "the job's exception did not reach the caller";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what == "finger 2 failed" || what == "finger 4 failed") << what;
  }
  // Every task of the failed call ran to its end before run returned.
  for (std::size_t k = 0; k < IkPool::kThreads; ++k) EXPECT_EQ(ran[k].load(), 1) << k;

  // The next calls run on all five threads and do not see the old failure.
  for (int round = 0; round < 3; ++round) {
    EXPECT_NO_THROW(pool.run([&](std::size_t k) { ran[k].fetch_add(1); }));
  }
  for (std::size_t k = 0; k < IkPool::kThreads; ++k) EXPECT_EQ(ran[k].load(), 4) << k;
}

}  // namespace
}  // namespace ovix::korvel
