#pragma once

// Shapes of the member types that the generic codecs fold over: variable-length lists,
// fixed-length arrays, optional values and texts of bounded length held inside the record.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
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

/// Text of at most N bytes held inside the record. In the compact form it is a text; a
/// longer one fails decoding with `CompactError::Deserialize`.
template <std::size_t N>
class InlineText {
 public:
  static constexpr std::size_t kCapacity = N;

  std::string_view view() const noexcept { return {data_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }

  /// Appends `text` if the result fits in N bytes; otherwise changes nothing and returns false.
  bool append(std::string_view text) noexcept {
    if (text.size() > N - size_) return false;
    for (char c : text) data_[size_++] = c;
    return true;
  }

  void clear() noexcept { size_ = 0; }

  friend bool operator==(const InlineText& a, const InlineText& b) noexcept {
    return a.view() == b.view();
  }

 private:
  std::array<char, N> data_{};
  std::size_t size_ = 0;
};

template <class T>
struct IsInlineText : std::false_type {};
template <std::size_t N>
struct IsInlineText<InlineText<N>> : std::true_type {};

}  // namespace ovix::core
