#include "sdk/feed_handover.hpp"

#include <algorithm>

namespace ovix::sdk {
namespace {

bool same_bytes(const client::StreamBytes& a, const client::StreamBytes& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

}  // namespace

std::uint64_t FeedHandover::next_turn() { return issued_.fetch_add(1); }

bool FeedHandover::admit(std::uint64_t turn, const client::StreamBytes& message) {
  if (turn < current_) return false;  // a later link feeds now
  if (turn == current_) {
    // Remembered only while a later link may deliver the same messages.
    if (issued_.load() > current_ + 1) {
      remembered_.push_back(message);
      if (remembered_.size() > kRemembered) {
        remembered_.pop_front();
        if (expected_ && *expected_ > 0) --*expected_;
      }
    }
    return true;
  }
  // A later link: its messages that the current one passed on already are dropped, one by one
  // in their order, the first of them found anywhere among those remembered.
  if (!expected_) {
    auto found = std::find_if(remembered_.begin(), remembered_.end(),
                              [&](const auto& seen) { return same_bytes(seen, message); });
    if (found != remembered_.end()) {
      expected_ = static_cast<std::size_t>(found - remembered_.begin()) + 1;
      return false;
    }
  } else if (*expected_ < remembered_.size() && same_bytes(remembered_[*expected_], message)) {
    ++*expected_;
    return false;
  }
  current_ = turn;
  remembered_.clear();
  expected_.reset();
  return true;
}

}  // namespace ovix::sdk
