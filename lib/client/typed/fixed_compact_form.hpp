#pragma once

// Types whose compact form has a fixed size are written straight into the payload buffer,
// without the generic field walk. The bytes are the compact codec's own.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/schema/types.hpp"

namespace ovix::client::internal {

/// `size` bytes, written by `write` at `out`; the primary template marks a type without one.
template <class T>
struct FixedCompactForm {
  static constexpr std::size_t size = 0;
};

inline void put_f32_le(float v, std::uint8_t* out) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <>
struct FixedCompactForm<std::int8_t> {
  static constexpr std::size_t size = 1;
  static void write(std::int8_t v, std::uint8_t* out) { out[0] = static_cast<std::uint8_t>(v); }
};

template <>
struct FixedCompactForm<double> {
  static constexpr std::size_t size = 8;
  static void write(double v, std::uint8_t* out) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
};

/// The command records with one f32 field: its four little-endian bytes.
template <class T, float T::*Field>
struct SingleF32Form {
  static constexpr std::size_t size = 4;
  static void write(const T& v, std::uint8_t* out) { put_f32_le(v.*Field, out); }
};
template <>
struct FixedCompactForm<core::PositionCmd>
    : SingleF32Form<core::PositionCmd, &core::PositionCmd::pos_rad_jnt_sv> {};
template <>
struct FixedCompactForm<core::VelocityCmd>
    : SingleF32Form<core::VelocityCmd, &core::VelocityCmd::vel_rad_s_jnt_sv> {};
template <>
struct FixedCompactForm<core::TorqueCmd>
    : SingleF32Form<core::TorqueCmd, &core::TorqueCmd::iq_a_sv> {};
template <>
struct FixedCompactForm<core::CurrentCmd>
    : SingleF32Form<core::CurrentCmd, &core::CurrentCmd::iq_a_sv> {};

template <>
struct FixedCompactForm<core::CarryCountEntry> {
  static constexpr std::size_t size = 2;
  static void write(const core::CarryCountEntry& v, std::uint8_t* out) {
    out[0] = v.nid;
    out[1] = v.carry_count;
  }
};

}  // namespace ovix::client::internal
