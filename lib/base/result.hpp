#pragma once

#include <tl/expected.hpp>

namespace ovix {

/// The value of an operation that can fail, or its error. Errors are small values of each
/// library's own error enumerations; exceptions never cross a library boundary.
template <class T, class E>
using Result = tl::expected<T, E>;

/// Builds the failed side of a `Result`: `return fail(FrameError::InvalidMagic);`.
template <class E>
constexpr tl::unexpected<std::decay_t<E>> fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace ovix
