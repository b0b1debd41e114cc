// Compact decoders under arbitrary bytes: the first byte picks the type. A value that decodes
// must encode to bytes that decode to a value with the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/capability.hpp"
#include "core/compact/compact.hpp"
#include "core/payload.hpp"
#include "core/schema/types.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Results are compared as encodings, so T needs no equality operator and a NaN inside a value
// cannot cause a false mismatch. The input itself is never compared with `once`, so input that
// decodes but is spelled differently from the encoder's output still passes.
template <class T>
void round_trip(std::span<const std::uint8_t> in) {
  auto value = ovix::core::compact_decode<T>(in);
  if (!value) return;
  const Bytes once = ovix::core::compact_to_bytes(*value);
  auto again = ovix::core::compact_decode<T>(once);
  if (!again || ovix::core::compact_to_bytes(*again) != once) std::abort();
  // The buffer has exactly the encoded size, so the encoder into a caller's buffer must report
  // that length and write the same bytes as the one returning a vector.
  Bytes fixed(once.size());
  auto written = ovix::core::compact_encode(*value, fixed);
  if (!written || *written != once.size() || fixed != once) std::abort();
  // With one byte too few the encoder must fail rather than truncate. An empty encoding is skipped
  // because size() - 1 would wrap around to a huge allocation.
  if (!once.empty()) {
    Bytes small(once.size() - 1);
    if (ovix::core::compact_encode(*value, small)) std::abort();
  }
}

// Both page decoders see the same input, since one selector value covers the two; here the decoded
// pages themselves are compared.
void pages(std::span<const std::uint8_t> in) {
  if (auto page = ovix::core::decode_node_types_page(in)) {
    Bytes bytes;
    ovix::core::encode_node_types_page(*page, bytes);
    if (ovix::core::decode_node_types_page(bytes).value() != *page) std::abort();
  }
  if (auto page = ovix::core::decode_node_list_page(in)) {
    Bytes bytes;
    ovix::core::encode_node_list_page(*page, bytes);
    if (ovix::core::decode_node_list_page(bytes).value() != *page) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  // Remainders 0 to 10 each pick one type and 11 falls to the pages: a first byte of 14 gives 2, a
  // string, and 23 gives 11.
  switch (data[0] % 12) {
    case 0:
      round_trip<ovix::core::FrameTransforms>(in);
      break;
    case 1:
      round_trip<ovix::core::PointCloud>(in);
      break;
    case 2:
      round_trip<std::string>(in);
      break;
    case 3:
      round_trip<std::vector<std::int16_t>>(in);
      break;
    case 4:
      round_trip<std::uint16_t>(in);
      break;
    case 5:
      round_trip<std::uint64_t>(in);
      break;
    case 6:
      round_trip<std::int64_t>(in);
      break;
    case 7:
      round_trip<ovix::core::Pose>(in);
      break;
    case 8:
      round_trip<ovix::core::DeviceIdentity>(in);
      break;
    case 9:
      round_trip<ovix::core::StreamPrefix>(in);
      break;
    case 10:
      round_trip<std::vector<double>>(in);
      break;
    default:
      pages(in);
      break;
  }
  return 0;
}
