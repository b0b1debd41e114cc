#pragma once

// The hub tests' view of a hub's registries, for checks of reference counts and entries that
// no public operation shows.

#include "sdk/subscription_hub/hub_registries.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk::testing {

struct HubAccess {
  static SubscriptionHub::Impl& impl(const SubscriptionHub& hub) { return *hub.impl_; }
};

}  // namespace ovix::sdk::testing
