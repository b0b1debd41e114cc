// Counts heap allocations around the inner loop of the IK: chain update, chain Jacobian and
// the box QP must allocate nothing.

#include <gtest/gtest.h>

#include <cmath>

#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/hand_model.hpp"
#include "korvel/ik/box_qp.hpp"
#include "korvel/test_util.hpp"
#include "korvel/urdf/generate.hpp"
#include "support/counting_new.hpp"

namespace ovix::korvel {
namespace {

TEST(InnerLoop, AllocatesNothing) {
  auto text = generate_urdf(HAND_URDF_TEMPLATE, testing::template_model());
  ASSERT_TRUE(text);
  auto fk = UrdfFk::from_urdf_text(*text, "t.urdf");
  ASSERT_TRUE(fk);
  const double angles[5] = {0.1, 0.2, 0.3, 0.4, 0.5};
  QpMatrix h{};
  for (std::size_t i = 0; i < 5; ++i) h[i + 5 * i] = 2;
  QpVector c{1, -2, 3, -4, 5}, lo{-1, -1, -1, -1, -1}, hi{1, 1, 1, 1, 1}, x{};
  const std::size_t before = t_allocations;
  double sink = 0;
  for (int k = 0; k < 100; ++k) {
    for (std::size_t f = 0; f < 5; ++f) {
      fk->fingers[f].update(angles);
      sink += fk->jacobian(f)(0, 0);
      sink += fk->landmark_frames(f, angles)[3].translation.x();
    }
    solve_box_qp(5, h, c, lo, hi, x);
  }
  EXPECT_EQ(t_allocations - before, 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace ovix::korvel
