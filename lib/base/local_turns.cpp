#include "base/local_turns.hpp"

#include <array>
#include <vector>

namespace ovix::base {
namespace {

using WorkList = std::vector<std::unique_ptr<LocalTurns::Work>>;

/// Pieces of kept work no larger than this take a block of the thread's own.
constexpr std::size_t kBlockBytes = 128;
/// Freed blocks a thread keeps for its next pieces.
constexpr std::size_t kBlocksKept = 64;

struct Scope {
  bool open = false;
  WorkList kept;
  WorkList spare;  // the storage of a turn run before, for the next
  std::array<void*, kBlocksKept> blocks{};
  std::size_t block_count = 0;

  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    kept.clear();  // their blocks come back here first
    spare.clear();
    for (std::size_t i = 0; i < block_count; ++i) ::operator delete(blocks[i]);
  }
};

thread_local Scope t_scope;

// Every piece still kept goes back to its executor; the scope takes no more.
void hand_back_all() noexcept {
  t_scope.open = false;
  // Taken out first: a piece handed back may run at once and keep work of a scope of its own.
  WorkList kept = std::move(t_scope.kept);
  t_scope.kept.clear();
  for (auto& work : kept) work->hand_back();
  kept.clear();
  if (t_scope.kept.empty()) t_scope.kept.swap(kept);  // its storage, for the next scope
}

}  // namespace

LocalTurns::LocalTurns() noexcept : owns_(!t_scope.open) {
  if (owns_) t_scope.open = true;
}

LocalTurns::~LocalTurns() {
  if (owns_) hand_back_all();
}

void LocalTurns::run() {
  if (!owns_) return;
  owns_ = false;  // from here on the scope ends with this run, whatever happens in it
  std::size_t ran = 0;
  WorkList turn = std::move(t_scope.spare);
  // What is left of this turn from `first` on goes back before what it handed on meanwhile, in
  // order; the scope takes no more.
  const auto hand_back_from = [&turn](std::size_t first) {
    t_scope.open = false;
    for (std::size_t j = first; j < turn.size(); ++j) turn[j]->hand_back();
    turn.clear();
    hand_back_all();
  };
  while (!t_scope.kept.empty()) {
    turn.swap(t_scope.kept);
    for (std::size_t i = 0; i < turn.size(); ++i) {
      if (ran == kMostRun) {
        hand_back_from(i);
        return;
      }
      ++ran;
      auto work = std::move(turn[i]);
      try {
        work->run();
      } catch (...) {
        hand_back_from(i + 1);
        throw;
      }
    }
    turn.clear();
  }
  t_scope.spare = std::move(turn);
  t_scope.open = false;
}

bool LocalTurns::open() noexcept { return t_scope.open; }

void LocalTurns::keep(std::unique_ptr<Work> work) { t_scope.kept.push_back(std::move(work)); }

void* LocalTurns::allocate_work(std::size_t bytes) {
  if (bytes > kBlockBytes) return ::operator new(bytes);
  if (t_scope.block_count > 0) return t_scope.blocks[--t_scope.block_count];
  return ::operator new(kBlockBytes);
}

void LocalTurns::free_work(void* work, std::size_t bytes) noexcept {
  if (bytes <= kBlockBytes && t_scope.block_count < kBlocksKept) {
    t_scope.blocks[t_scope.block_count++] = work;
    return;
  }
  ::operator delete(work);
}

}  // namespace ovix::base
