#include "base/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/sanitizers.hpp"

extern char** environ;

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

/// The allocator's arenas, as it reports them.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  (void)::malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

// Run only as the child of the next test, in a process of its own: the allocator settles its
// arena limit at the first arena it adds. Eight threads allocate at once and hold their blocks
// until all have one; prints how many arenas the allocator then has.
TEST(AllocatorArenasChild, DISABLED_EightThreadsAllocateAtOnce) {
  limit_allocator_arenas(2);
  std::barrier all(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&all] {
      void* block = std::malloc(256);
      all.arrive_and_wait();
      std::free(block);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("arenas %d\n", arena_count());
}

/// Runs the child test above with this process's environment, less the allocator's own
/// settings, plus `extra` ("NAME=value", or none); the arenas it printed, or a negative number
/// when it did not run through.
int arenas_in_child(const std::string& extra) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("MALLOC_ARENA_MAX=") || entry.starts_with("GLIBC_TUNABLES=")) continue;
    env.emplace_back(entry);
  }
  if (!extra.empty()) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=AllocatorArenasChild.*";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -2;
  }
  const auto at = printed.find("arenas ");
  return at == std::string::npos ? -3 : std::atoi(printed.c_str() + at + 7);
}

TEST(AllocatorArenas, AreLimitedUnlessTheUserChoseTheirNumber) {
  if (test::kSanitized) GTEST_SKIP() << "a sanitizer's allocator has arenas of its own";
  EXPECT_EQ(arenas_in_child(""), 2) << "the limit was not applied";
  // The user's number wins over the program's.
  EXPECT_GE(arenas_in_child("MALLOC_ARENA_MAX=6"), 4);
  EXPECT_GE(arenas_in_child("GLIBC_TUNABLES=glibc.malloc.arena_max=6"), 4);
}

}  // namespace
}  // namespace ovix::base
