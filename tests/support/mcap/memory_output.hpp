#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "mcap/output.hpp"

namespace ovix::test::mcap {

/// An `Output` into memory that can be told to fail: writes stop with ENOSPC once `capacity`
/// bytes are held (the bytes up to it are kept, as a full disk keeps them), and `sync` fails
/// with EIO when `fail_sync` is set. The bytes live in a shared string, so a test still sees
/// them after the writer that owned the output is gone.
class MemoryOutput final : public ovix::mcap::Output {
 public:
  struct State {
    std::string bytes;
    std::uint64_t capacity = std::numeric_limits<std::uint64_t>::max();
    bool fail_sync = false;
    int syncs = 0;
    std::uint64_t size_at_last_sync = 0;
  };

  explicit MemoryOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::error_code write(std::span<const std::uint8_t> bytes,
                        std::size_t& written) noexcept override {
    const std::uint64_t room =
        state_->capacity > state_->bytes.size() ? state_->capacity - state_->bytes.size() : 0;
    written = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    state_->bytes.append(reinterpret_cast<const char*>(bytes.data()), written);
    if (written < bytes.size()) return {ENOSPC, std::generic_category()};
    return {};
  }
  std::error_code truncate(std::uint64_t size) noexcept override {
    if (size < state_->bytes.size()) state_->bytes.resize(static_cast<std::size_t>(size));
    return {};
  }
  std::error_code sync() noexcept override {
    if (state_->fail_sync) return {EIO, std::generic_category()};
    ++state_->syncs;
    state_->size_at_last_sync = state_->bytes.size();
    return {};
  }
  Result<std::uint64_t, std::error_code> size() noexcept override { return state_->bytes.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovix::test::mcap
