#include "viz/row.hpp"

namespace ovix::viz {

Row materialized(Row row) {
  if (row.deferred) {
    const auto& computed = row.deferred->components();
    row.components.insert(row.components.end(), computed.begin(), computed.end());
    row.deferred.reset();
  }
  return row;
}

}  // namespace ovix::viz
