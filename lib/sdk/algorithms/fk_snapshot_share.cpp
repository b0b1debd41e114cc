#include "sdk/algorithms/fk_snapshot_share.hpp"

namespace ovix::sdk::algorithms {

glove::SerialRegistry<FkSnapshot>& fk_snapshot_share() {
  static auto* share = new glove::SerialRegistry<FkSnapshot>();  // never destroyed
  return *share;
}

}  // namespace ovix::sdk::algorithms
