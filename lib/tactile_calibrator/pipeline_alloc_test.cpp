// The per-frame path works in buffers sized once: this test binary counts every allocation
// made on the testing thread through the replaceable global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "support/counting_new.hpp"
#include "tactile_calibrator/pipeline.hpp"

namespace ovix::tactile {
namespace {

TEST(ForwardIntoAllocations, NoneOnceTheBuffersHaveTheirSizes) {
  const BaselineMlpFast net = BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin);
  const std::vector<float> x(kStateDim, 0.5f);
  std::vector<float> h1, h2, mu, sigma, raw;
  net.forward_into(x, h1, h2, mu, sigma, raw);
  const std::size_t before = t_allocations;
  for (int i = 0; i < 10; ++i) net.forward_into(x, h1, h2, mu, sigma, raw);
  EXPECT_EQ(t_allocations - before, 0u);
}

TEST(ResidualPipelineAllocations, StepAllocatesOnlyItsTwoOutputs) {
  ResidualPipeline pipe(default_contact_model());
  const std::vector<float> pressure(kTactilePixels, 0.5f);
  const std::array<double, kJoints> q{};
  ASSERT_TRUE(pipe.step(pressure, q, 0));  // sizes the work buffers and the first EMA
  for (std::uint64_t k = 1; k <= 5; ++k) {
    const std::size_t before = t_allocations;
    auto out = pipe.step(pressure, q, k * 1000);
    EXPECT_EQ(t_allocations - before, 2u);
    ASSERT_TRUE(out);
  }
}

}  // namespace
}  // namespace ovix::tactile
