/*
 * Merges batches into a replayable history: static rows are split into one entry per component,
 * while temporal rows are referenced inside their shared batch. The byte totals follow each
 * insertion, replacement and removal, and trimming relies on them once the whole batch is in. Row
 * pointers handed out are good only until the next add.
 */
#include "viz/store.hpp"

#include "viz/wire.hpp"

namespace ovix::viz {

Store::AddResult Store::add(const std::shared_ptr<const Batch>& batch) {
  AddResult result;
  if (!batch) return result;
  for (std::size_t i = 0; i < batch->rows.size(); ++i) {
    const Row& row = batch->rows[i];
    if (row.is_static) {
      for (const Component& c : row.components) {
        Row entry;
        entry.path = row.path;
        entry.is_static = true;
        entry.components.push_back(c);
        const std::size_t bytes = wire::row_size(entry);
        auto key = std::make_pair(row.path, c.name);
        auto it = static_index_.find(key);
        if (it == static_index_.end()) {
          // The index is the slot the push_back below fills, so the two must stay in this order.
          static_index_.emplace(std::move(key), static_.size());
          static_.push_back(StaticEntry{std::move(entry), bytes});
        } else {
          StaticEntry& old = static_[it->second];
          static_bytes_ -= old.bytes;
          old = StaticEntry{std::move(entry), bytes};
        }
        static_bytes_ += bytes;
      }
    } else {
      const std::size_t bytes = batch->row_bytes(i);
      temporal_.push_back(TemporalEntry{batch, &row, bytes});
      temporal_bytes_ += bytes;
      ++added_;
    }
  }
  // Static bytes alone can exceed the budget, so the loop must also stop on empty; rows of this
  // very batch may go too.
  while (!temporal_.empty() && static_bytes_ + temporal_bytes_ > budget_) {
    temporal_bytes_ -= temporal_.front().bytes;
    temporal_.pop_front();
    ++result.temporal_rows_dropped;
  }
  dropped_ += result.temporal_rows_dropped;
  if (!warned_ && static_bytes_ > budget_) {
    warned_ = true;
    result.static_over_budget = true;
  }
  return result;
}

std::vector<const Row*> Store::static_rows() const {
  std::vector<const Row*> out;
  out.reserve(static_.size());
  for (const auto& e : static_) out.push_back(&e.row);
  return out;
}

std::vector<const Row*> Store::temporal_rows() const {
  std::vector<const Row*> out;
  out.reserve(temporal_.size());
  for (const auto& e : temporal_) out.push_back(e.row);
  return out;
}

}  // namespace ovix::viz
