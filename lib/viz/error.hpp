#pragma once

#include <string>

#include "base/result.hpp"

namespace ovix::viz {

/// A failure of the visualization layer, with its text.
struct VizError {
  std::string message;
};

template <class T = void>
using VizResult = Result<T, VizError>;

}  // namespace ovix::viz
