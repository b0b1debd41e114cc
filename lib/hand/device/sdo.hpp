#pragma once

// Objects of the hand (SDO objects): addresses, values and the errors of object operations.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "hand/device/transport.hpp"

namespace ovix::hand {

/// The key of one object: (index, sub-index). Replies are matched to requests by it alone.
struct SdoKey {
  std::uint16_t index;
  std::uint8_t sub_index;

  friend auto operator<=>(const SdoKey&, const SdoKey&) = default;
};

/// Data-type codes of `SdoAddress::data_type`.
enum class SdoDataType : std::uint8_t { U8 = 0, U16 = 1, U32 = 2, F32 = 4 };

/// The address of one object as callers give it. The data type travels with the request to
/// the link's I/O side and takes no part in matching.
struct SdoAddress {
  std::uint16_t index;
  std::uint8_t sub_index;
  SdoDataType data_type;

  SdoKey key() const { return {index, sub_index}; }
  friend bool operator==(const SdoAddress&, const SdoAddress&) = default;
};

/// The 20 joint objects of `base`: index base + 0x2000 + 0x800 * finger + 0x100 * joint
/// (16-bit arithmetic), the base's sub-index and data type, finger-major.
std::vector<SdoAddress> joint_object_addresses(SdoAddress base);

/// The value of one object: a width tag and an unsigned value of that width. A 32-bit float
/// travels as its bit pattern with tag `U32`. `None` only completes a pending entry to say that
/// the object failed.
struct SdoValue {
  enum class Tag : std::uint8_t { U8 = 0, U16 = 1, U32 = 2, U64 = 3, None = 0xFF };
  Tag tag;
  std::uint64_t value;

  static SdoValue u8(std::uint8_t v) { return {Tag::U8, v}; }
  static SdoValue u16(std::uint16_t v) { return {Tag::U16, v}; }
  static SdoValue u32(std::uint32_t v) { return {Tag::U32, v}; }
  static SdoValue u64(std::uint64_t v) { return {Tag::U64, v}; }
  static SdoValue none() { return {Tag::None, 0}; }
  bool has_value() const { return tag != Tag::None; }
  friend bool operator==(const SdoValue&, const SdoValue&) = default;
};

/// One entry of a write request.
struct SdoWrite {
  SdoAddress address;
  SdoValue value;
};

/// Error of an object operation or a position write.
struct SdoError {
  enum class Kind : std::uint8_t {
    NoReply,          ///< "no reply from {n} object(s), first: Some((IIII, SSSS))"
    InFlight,         ///< "SDO object 0x{IIII}.{s} already has an operation in flight"
    TransportFailed,  ///< "transport failed: {transport error}"
  };
  Kind kind;
  std::vector<SdoKey> keys;        ///< `NoReply`: the silent keys; `InFlight`: the one busy key
  HandTransportError transport{};  ///< `TransportFailed` only

  static SdoError no_reply(std::vector<SdoKey> keys) { return {Kind::NoReply, std::move(keys)}; }
  static SdoError in_flight(SdoKey key) { return {Kind::InFlight, {key}}; }
  static SdoError transport_failed(HandTransportError error) {
    return {Kind::TransportFailed, {}, std::move(error)};
  }
  friend bool operator==(const SdoError&, const SdoError&) = default;
};

std::string to_string(const SdoError& error);

/// "SDO object 0x{index:04X}.{sub_index} already has an operation in flight".
std::string in_flight_text(SdoKey key);

}  // namespace ovix::hand
