// Feeds arbitrary layouts and payloads to the fingertip decoder: the first byte picks the
// finger, the next two the layout's length, then the layout text and the payload. No crash,
// no read past the payload; a decoded frame has one finite force per point, and only a
// payload of exactly the layout's length decodes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/viz/tactile/fingertip_decoder.hpp"

namespace {

bool finite(const ovix::cli::viz::Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::cli::viz;
  if (size < 3) return 0;
  static constexpr const char* kFingers[5] = {"thumb", "index", "middle", "ring", "pinky"};
  const std::size_t finger = data[0] % 5;
  const std::size_t layout = std::min<std::size_t>(size - 3, data[1] | (std::size_t{data[2]} << 8));
  ovix::core::FingertipSensorInfo info;
  info.header.frame_id = std::string(kFingers[finger]) + "_tip_sensor_frame";
  info.digest = 0x12345678;
  info.format.assign(reinterpret_cast<const char*>(data + 3), layout);
  auto decoder = build_fingertip_decoder(info, finger);
  if (!decoder) return 0;
  if (decoder->point_count == 0 || decoder->point_positions.size() != decoder->point_count ||
      decoder->point_rotations.size() != decoder->point_count) {
    std::abort();
  }
  ovix::core::FingertipSensorData frame;
  frame.info_digest = info.digest;
  frame.data.assign(data + 3 + layout, data + size);
  auto decoded = decode_fingertip_frame(*decoder, frame);
  if (decoded) {
    if (frame.data.size() != decoder->payload_length) std::abort();
    if (decoded->forces.size() != decoder->point_count) std::abort();
    for (const auto& f : decoded->forces) {
      if (!finite(f)) std::abort();
    }
    if (!finite(decoded->resultant)) std::abort();
  } else if (frame.data.size() == decoder->payload_length &&
             decoded.error().starts_with("fingertip payload length")) {
    std::abort();
  }
  // Another digest is refused before the payload is read.
  frame.info_digest ^= 1;
  if (decode_fingertip_frame(*decoder, frame)) std::abort();
  return 0;
}
