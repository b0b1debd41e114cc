#include "core/compact/compact_impl.hpp"

namespace ovix::core {

std::string_view to_string(CompactError error) noexcept {
  switch (error) {
    case CompactError::BufferFull:
      return "The serialize buffer is full";
    case CompactError::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case CompactError::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactError::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case CompactError::BadChar:
      return "Found an invalid unicode char";
    case CompactError::BadUtf8:
      return "Tried to parse invalid utf-8";
    case CompactError::BadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CompactError::BadEnumPosition:
      return "Found an enum discriminant that was > u32::max_value()";
    case CompactError::BadEncoding:
      return "The original data was not well encoded";
    case CompactError::Deserialize:
      break;
  }
  return "The data does not form a value of the expected type";
}

namespace internal {

bool valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, 8 bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace internal
}  // namespace ovix::core
