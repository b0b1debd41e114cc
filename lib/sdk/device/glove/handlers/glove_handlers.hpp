#pragma once

// The glove's virtual-topic handlers, put into a catalog.

#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk::glove {

/// Installs the spawn of every glove topic that has a handler.
void install_glove_handlers(VirtualCatalogRegistry& catalog);

}  // namespace ovix::sdk::glove
