#pragma once

// The scenes' deferred rows: components computed from a kept copy of their inputs when a
// viewer first needs them.

#include <memory>
#include <utility>
#include <vector>

#include "viz/row.hpp"

namespace ovix::cli::viz {

/// Components computed by `Compute` from `Inputs` (a message, or the few values a tick's meshes
/// and transforms are drawn from) when a viewer first needs them: with no viewer watching, a
/// tick keeps the inputs instead of the components. The inputs are shared and never change.
template <class Inputs, std::vector<ovix::viz::Component> (*Compute)(const Inputs&)>
class DeferredRow final : public ovix::viz::DeferredComponents {
 public:
  DeferredRow(std::shared_ptr<const std::vector<ovix::viz::Component>> shape,
              std::shared_ptr<const Inputs> inputs)
      : DeferredComponents(std::move(shape)), inputs_(std::move(inputs)) {}

 private:
  std::vector<ovix::viz::Component> compute() const override { return Compute(*inputs_); }
  std::shared_ptr<const Inputs> inputs_;
};

}  // namespace ovix::cli::viz
