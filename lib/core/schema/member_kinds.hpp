#pragma once

// Shapes of the member types that the generic codecs fold over: variable-length lists,
// fixed-length arrays and optional values.

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace ovix::core {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace ovix::core
