// URDF text into the reader, the chain model, the re-rooting and the mirror: every input
// gives a value or an error, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/fk/urdf_fk.hpp"
#include "korvel/urdf/mirror.hpp"
#include "korvel/urdf/reader.hpp"
#include "korvel/urdf/reroot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto robot = ovix::korvel::urdf::parse_urdf(text)) {
    for (std::size_t j = 0; j < robot->joints.size(); ++j) (void)robot->chain_to(j);
  }
  if (auto fk = ovix::korvel::UrdfFk::from_urdf_text(text, "fuzz.urdf")) {
    const double zeros[5] = {};
    for (std::size_t f = 0; f < 5; ++f) {
      fk->fingers[f].update(zeros);
      (void)fk->jacobian(f);
      (void)fk->landmark_frames(f, zeros);
    }
  }
  (void)ovix::korvel::reroot_to_tx_base(text);
  (void)ovix::korvel::reroot_to_wrist_base(text);
  (void)ovix::korvel::mirror_urdf_y(text);
  return 0;
}
