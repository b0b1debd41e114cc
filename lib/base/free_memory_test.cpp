#include "base/free_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/sanitizers.hpp"

namespace ovix::base {
namespace {

/// This process's resident memory, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(GiveBackFreeMemory, ReturnsWhatAnEndedThreadFreedWhileSomeOfItsBlocksLive) {
  if (test::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps memory its own way";
  // A thread fills its arena with 32 MiB of small blocks and frees all but every 64th: the
  // blocks that live pin the arena, so nothing is given back on its own when the thread ends.
  constexpr std::size_t kBlock = 16 * 1024;
  constexpr std::size_t kBlocks = 2048;
  std::vector<char*> kept;
  std::thread([&] {
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      auto* block = static_cast<char*>(std::malloc(kBlock));
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x5a, kBlock);
      blocks.push_back(block);
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (i % 64 == 63) {
        kept.push_back(blocks[i]);
      } else {
        std::free(blocks[i]);
      }
    }
  }).join();
  ASSERT_EQ(kept.size(), kBlocks / 64);
  const std::size_t before = resident_bytes();
  give_back_free_memory();
  const std::size_t after = resident_bytes();
  for (char* block : kept) {
    EXPECT_EQ(block[0], 0x5a) << "a live block was lost";
    std::free(block);
  }
  // Of the 31 MiB freed, most is resident until given back; a third of it is the bound here.
  EXPECT_GT(before, after + 10 * 1024 * 1024)
      << "resident before " << before << " bytes, after " << after;
}

}  // namespace
}  // namespace ovix::base
