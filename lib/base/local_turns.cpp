#include "base/local_turns.hpp"

#include <vector>

namespace ovix::base {
namespace {

struct Scope {
  bool open = false;
  std::vector<std::unique_ptr<LocalTurns::Work>> kept;
};

thread_local Scope t_scope;

// Every piece still kept goes back to its executor; the scope takes no more.
void hand_back_all() noexcept {
  t_scope.open = false;
  auto kept = std::move(t_scope.kept);
  t_scope.kept.clear();
  for (auto& work : kept) work->hand_back();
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
  std::vector<std::unique_ptr<Work>> turn;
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
  t_scope.open = false;
}

bool LocalTurns::open() noexcept { return t_scope.open; }

void LocalTurns::keep(std::unique_ptr<Work> work) { t_scope.kept.push_back(std::move(work)); }

}  // namespace ovix::base
