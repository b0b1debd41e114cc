/*
 * Maps the error kinds of the compact encoding to fixed English texts.
 */
#include "core/compact/compact_impl.hpp"

namespace ovix::core {

// The views refer to string literals, so they stay valid for the whole run and nothing is
// allocated.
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
    // Shares the general text after the switch, which also answers for a value outside the
    // enumerators. Without a `default`, compilers can warn when a new enumerator has no case.
    case CompactError::Deserialize:
      break;
  }
  return "The data does not form a value of the expected type";
}

}  // namespace ovix::core
