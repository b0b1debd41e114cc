#pragma once

// Which fields of a record a decoder has met so far, kept on the stack for every record of up to
// 64 fields (the field-list macro's limit), so that decoding a record allocates nothing of its
// own.

#include <cstddef>
#include <memory>

namespace ovix::core::codec {

class SeenFields {
 public:
  explicit SeenFields(std::size_t count) {
    if (count > kOnStack) {
      on_heap_ = std::make_unique<bool[]>(count);  // all false
      seen_ = on_heap_.get();
    }
  }
  SeenFields(const SeenFields&) = delete;
  SeenFields& operator=(const SeenFields&) = delete;

  void mark(std::size_t index) { seen_[index] = true; }
  bool operator[](std::size_t index) const { return seen_[index]; }

 private:
  static constexpr std::size_t kOnStack = 64;
  bool on_stack_[kOnStack] = {};
  std::unique_ptr<bool[]> on_heap_;
  bool* seen_ = on_stack_;
};

}  // namespace ovix::core::codec
