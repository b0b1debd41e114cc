// The contact.npz decoder under arbitrary bytes: errors, never a crash, and accepted parameters
// always have the contract's lengths and a user scale inside its range.
//
// Random bytes almost never open as a ZIP (the ZIP reader is not instrumented, so the fuzzer
// cannot learn its structure), so the input also chooses the archive's members: each of the six
// is absent, arbitrary bytes, or a well-formed array of its type whose length and values the
// input picks; the archive is written with the NPZ writer and then decoded.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/npz.hpp"
#include "tactile_calibrator/loader.hpp"

namespace {

using namespace ovix::tactile;

void check_accepted(std::span<const std::uint8_t> npz) {
  auto p = read_contact_params(npz);
  if (!p) return;
  if (p->z_threshold.size() != kTactilePixels || p->valid_mask.size() != kTactilePixels ||
      p->state_mean.size() != kStateDim || p->state_std.size() != kStateDim ||
      p->bias_offset.size() != kTactilePixels || !(p->thr_scale_user >= 0.3f) ||
      !(p->thr_scale_user <= 2.0f)) {
    std::abort();
  }
}

enum class Type { F32, F64, U8 };

struct Member {
  std::string_view name;
  Type type;
  std::size_t length;  // what the contract expects
};

constexpr std::array<Member, 6> kMembers{{
    {"z_threshold", Type::F32, kTactilePixels},
    {"valid_mask", Type::U8, kTactilePixels},
    {"state_mean", Type::F64, kStateDim},
    {"state_std", Type::F64, kStateDim},
    {"thr_scale_user", Type::F32, 1},
    {"bias_offset", Type::F32, kTactilePixels},
}};

// A length near the expected one (the boundaries matter), or any small one.
std::size_t pick_length(FuzzedDataProvider& in, std::size_t expected) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return expected;
    case 1:
      return expected + 1;
    case 2:
      return expected == 0 ? 0 : expected - 1;
    default:
      return in.ConsumeIntegralInRange<std::size_t>(0, 2 * expected + 2);
  }
}

// The first values come from the input, the rest repeat one value from the input.
template <class T, class Next>
std::vector<T> values(FuzzedDataProvider& in, std::size_t n, Next next) {
  const std::size_t chosen =
      in.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(n, 16));
  std::vector<T> out(n);
  for (std::size_t i = 0; i < chosen; ++i) out[i] = next();
  const T fill = next();
  for (std::size_t i = chosen; i < n; ++i) out[i] = fill;
  return out;
}

std::vector<std::uint8_t> array_member(FuzzedDataProvider& in, const Member& m) {
  const std::size_t n = pick_length(in, m.length);
  std::vector<std::uint64_t> shape;
  if (!(n == 1 && in.ConsumeBool())) shape.push_back(n);  // a scalar or a vector of one
  switch (m.type) {
    case Type::F32:
      return npy::write_f32(values<float>(in, n, [&] { return in.ConsumeFloatingPoint<float>(); }),
                            shape);
    case Type::F64:
      return npy::write_f64(
          values<double>(in, n, [&] { return in.ConsumeFloatingPoint<double>(); }), shape);
    case Type::U8:
      return npy::write_u8(
          values<std::uint8_t>(in, n, [&] { return in.ConsumeIntegral<std::uint8_t>(); }), shape);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_accepted(std::span<const std::uint8_t>(data, size));

  FuzzedDataProvider in(data, size);
  npz::Writer archive;
  for (const Member& m : kMembers) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        break;  // absent
      case 1:
        archive.add(m.name,
                    in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096)));
        break;
      case 2:
        archive.add(m.name, array_member(in, m));
        break;
      default: {  // the same member twice
        auto bytes = array_member(in, m);
        archive.add(m.name, bytes);
        archive.add(m.name, std::move(bytes));
      }
    }
  }
  const auto bytes = archive.finish();
  check_accepted(bytes);
  return 0;
}
