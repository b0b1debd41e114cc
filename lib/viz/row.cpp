/*
 * Appends deferred values to a row's own components on demand, and gives encoded row sizes,
 * counting those not already known.
 */
#include "viz/row.hpp"

#include "viz/wire.hpp"

namespace ovix::viz {

Row materialized(Row row) {
  if (row.deferred) {
    const auto& computed = row.deferred->components();
    row.components.insert(row.components.end(), computed.begin(), computed.end());
    row.deferred.reset();
  }
  return row;
}

std::size_t Batch::row_bytes(std::size_t i) const {
  return i < sizes.size() ? sizes[i] : wire::row_size(rows[i]);
}

}  // namespace ovix::viz
