#pragma once

// Helpers shared by the korvel tests (included by *_test.cpp files only).

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/hand/hand_model.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::korvel::testing {

/// Points TMPDIR at a fresh folder for the object's lifetime.
class ScopedTmpdir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  /// Names of the entries in the folder.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  test::TempDir dir_;
  test::ScopedEnv env_{"TMPDIR", dir_.path().string()};
};

/// The hand model whose geometry the built-in URDF template holds (mm, rad).
inline HandModel template_model() {
  HandModel m;
  m.emf_tx_pos = {0, 30, 45};
  m.thumb.meta_pos = {40, 0, -29};
  m.thumb.bones = {40, 34, 25};
  m.thumb.emf_rx_pos = {0, -5, 5};
  const Vec3 metas[4] = {
      {25, -0.4250474, -76}, {5, -0.432234, -79}, {-13, -0.4904035, -70}, {-33, -0.5110676, -62}};
  const Vec3 bones[4] = {{44.1, 22.8, 21}, {45.5, 26, 22.5}, {45.7, 26, 21.8}, {33, 18, 21}};
  for (int f = 0; f < 4; ++f) {
    FingerModel fm;
    fm.meta_pos = metas[f];
    fm.bones = bones[f];
    fm.emf_rx_pos = {0, -5, 5};
    m.fingers.push_back(fm);
  }
  return m;
}

}  // namespace ovix::korvel::testing
