#pragma once

// The history a viewer gets when it joins: every static entry (by path and component, the
// latest wins, never dropped) and the temporal rows in log order, within a byte budget; the
// oldest temporal rows go first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "viz/row.hpp"

namespace ovix::viz {

class Store {
 public:
  explicit Store(std::uint64_t budget) : budget_(budget) {}

  struct AddResult {
    std::uint64_t temporal_rows_dropped = 0;
    /// True once: the first time the static entries alone exceed the budget.
    bool static_over_budget = false;
  };
  /// Takes a batch's rows in order. The store keeps the batch alive while it holds its rows.
  AddResult add(const std::shared_ptr<const Batch>& batch);

  /// The static entries, one row per (path, component), in the order the entries first
  /// appeared.
  std::vector<const Row*> static_rows() const;
  /// The temporal rows kept, in log order.
  std::vector<const Row*> temporal_rows() const;

  std::uint64_t budget() const noexcept { return budget_; }
  std::uint64_t static_bytes() const noexcept { return static_bytes_; }
  std::uint64_t temporal_bytes() const noexcept { return temporal_bytes_; }
  std::uint64_t bytes() const noexcept { return static_bytes_ + temporal_bytes_; }
  std::size_t temporal_count() const noexcept { return temporal_.size(); }
  std::uint64_t temporal_rows_dropped() const noexcept { return dropped_; }
  /// Temporal rows ever added: the next one added is number `temporal_added()` (from 0), and
  /// those kept are the numbers from `temporal_added() - temporal_count()` on.
  std::uint64_t temporal_added() const noexcept { return added_; }

 private:
  struct StaticEntry {
    Row row;  // the one component
    std::size_t bytes = 0;
  };
  struct TemporalEntry {
    std::shared_ptr<const Batch> batch;
    const Row* row = nullptr;
    std::size_t bytes = 0;
  };

  std::uint64_t budget_;
  std::map<std::pair<std::string, std::string>, std::size_t> static_index_;
  std::vector<StaticEntry> static_;
  std::deque<TemporalEntry> temporal_;
  std::uint64_t static_bytes_ = 0;
  std::uint64_t temporal_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t added_ = 0;
  bool warned_ = false;
};

}  // namespace ovix::viz
