/*
 * Checks loading, the forward pass and the small kernels against values worked out by hand.
 * weights_file serialises a valid set of tensors after an optional edit, so each failing load case
 * stems from one change. The forward test uses one constant for all weights and biases, which
 * makes the units of a layer equal and reduces the expected result to a short scalar calculation.
 */
#include "tactile_calibrator/mlp_fast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "base/crash.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"
#include "tactile_calibrator/test_support.hpp"

namespace ovix::tactile {
namespace {

namespace st = safetensors;

// The eight tensors at their right shapes (F32, value 0.01), then `edit` applied.
std::vector<std::uint8_t> weights_file(
    const std::function<void(std::vector<st::TensorData>&)>& edit = {}) {
  auto tensors = test::network_tensors([](std::size_t, std::size_t) { return 0.01f; });
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  if (edit) edit(tensors);
  return st::serialize(std::move(tensors));
}

// Returns a pointer into the vector, valid until the vector reallocates, or null for an unknown
// name. The cases below dereference it unchecked, so their names must match stored tensors.
st::TensorData* find(std::vector<st::TensorData>& ts, std::string_view name) {
  for (auto& t : ts) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

TEST(BaselineMlpFast, FromSafetensorsErrors) {
  struct Case {
    const char* name;
    std::function<void(std::vector<st::TensorData>&)> edit;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"good", {}, ""},
      {"extra tensors are ignored",
       [](auto& ts) {
         ts.push_back({"extra.weight", st::Dtype::U8, {2}, {1, 2}});
       },
       ""},
      {"transposed fc1",
       [](auto& ts) {
         // The element count stays 10240, so the byte length still fits and the shape comparison
         // has to catch this.
         find(ts, "fc1.weight")->shape = {40, 256};
       },
       "baseline_mlp_fast: tensor fc1.weight shape [40, 256] != expected [256, 40]"},
      {"all F16",
       [](auto& ts) {
         // F16 takes two bytes per value, so the data is halved to agree with the new dtype.
         // Shapes are untouched, and fc1.weight is named because it is loaded first.
         for (auto& t : ts) {
           t.dtype = st::Dtype::F16;
           t.data.resize(t.data.size() / 2);
         }
       },
       "baseline_mlp_fast: tensor fc1.weight dtype F16 != F32"},
      {"missing last tensor",
       [](auto& ts) { std::erase_if(ts, [](auto& t) { return t.name == "log_sigma_head.bias"; }); },
       "baseline_mlp_fast: tensor log_sigma_head.bias: tensor not found"},
      {"non-finite weight",
       [](auto& ts) {
         const float nan = std::nanf("");
         // Byte 40 is the start of element 10, so exactly one float is replaced.
         std::memcpy(find(ts, "mu_head.weight")->data.data() + 40, &nan, 4);
       },
       "baseline_mlp_fast: tensor mu_head.weight holds a non-finite value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = BaselineMlpFast::from_safetensors(weights_file(c.edit), kStateDim, kTactilePixels,
                                                 kSigmaMin);
    if (c.error.empty()) {
      ASSERT_TRUE(net) << net.error().to_string();
      EXPECT_EQ(net->param(kMuW).size(), 744u * 256u);
    } else {
      ASSERT_FALSE(net);
      EXPECT_EQ(net.error(), CalibratorError::model_parse(c.error));
    }
  }
  // A safetensors file starts with an 8-byte header length, so two bytes fail in the parser before
  // a tensor is looked up.
  auto garbage = BaselineMlpFast::from_safetensors(std::vector<std::uint8_t>{1, 2}, 40, 744, 0.1f);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("baseline_mlp_fast: parse safetensors: "));
}

TEST(BaselineMlpFast, ForwardComputesTheTwoHeads) {
  // Weights 0.01 everywhere: h1 = relu(0.01·Σx + 0.01), h2 = relu(0.01·Σh1 + 0.01), and both
  // heads 0.01·Σh2 + 0.01.
  auto net =
      BaselineMlpFast::from_safetensors(weights_file(), kStateDim, kTactilePixels, kSigmaMin);
  ASSERT_TRUE(net);
  const std::vector<float> x(kStateDim, 1.0f);
  std::vector<float> h1, h2, mu, sigma, raw;
  net->forward_into(x, h1, h2, mu, sigma, raw);
  // In numbers: a1 = 0.41, a2 = 2.56·0.41 + 0.01 = 1.0596, head = 2.56·1.0596 + 0.01 ≈ 2.7226, and
  // sigma ≈ 2.886. The tolerances widen with depth as float rounding adds up.
  const double a1 = 0.01 * 40 + 0.01;
  const double a2 = 0.01 * 256 * a1 + 0.01;
  const double head = 0.01 * 256 * a2 + 0.01;
  EXPECT_NEAR(h1[17], a1, 1e-6);
  EXPECT_NEAR(h2[200], a2, 1e-5);
  EXPECT_NEAR(mu[743], head, 1e-4);
  EXPECT_NEAR(raw[0], head, 1e-4);
  EXPECT_NEAR(sigma[5], head + std::log1p(std::exp(-head)) + 0.1, 1e-4);
  // A negative input pushes the first layer below zero: relu gives 0.
  const std::vector<float> neg(kStateDim, -10.0f);
  // Each first-layer sum is 0.01·(−400) + 0.01 = −3.99, so h2 is left with its bias alone. Reusing
  // the buffers also shows that values of the earlier pass do not leak in.
  net->forward_into(neg, h1, h2, mu, sigma, raw);
  EXPECT_EQ(h1[0], 0.0f);
  EXPECT_NEAR(h2[0], 0.01, 1e-7);
}

TEST(SoftplusSigma, StaysAboveSigmaMinWithoutOverflow) {
  EXPECT_NEAR(softplus_sigma(-30.0f, 0.1f), 0.1f, 1e-7f);
  EXPECT_NEAR(softplus_sigma(0.0f, 0.1f), std::log(2.0f) + 0.1f, 1e-7f);
  EXPECT_NEAR(softplus_sigma(30.0f, 0.1f), 30.1f, 1e-5f);
  // The tolerance is 1e-6 of the value; the spread floor of 0.1 is far below float resolution
  // here.
  EXPECT_NEAR(softplus_sigma(1e30f, 0.1f), 1e30f, 1e24f);
  // fmax drops the NaN and gives 0, but the log1p term still carries it into the result.
  EXPECT_TRUE(std::isnan(softplus_sigma(std::nanf(""), 0.1f)));
}

TEST(AddBiasRelu, NaNSumBecomesZeroOverTheShorterLength) {
  std::vector<float> v{std::nanf(""), -1.0f, 1.0f, 7.0f};
  // The sums are NaN, −0.5 and 1.5; the fourth value has no bias and stays 7.
  add_bias_relu(v, std::vector<float>{0.0f, 0.5f, 0.5f});
  EXPECT_EQ(v, (std::vector<float>{0.0f, 0.0f, 1.5f, 7.0f}));
}

TEST(BaselineMlpFastDeathTest, WrongInputLengthStops) {
  // Zero weights will do, because the length check comes before any arithmetic.
  const auto net = BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin);
  std::vector<float> h1, h2, mu, sigma, raw;
  const std::vector<float> x(39);
  // The call runs in a child process whose exit code and stderr are checked. The pattern is a
  // regular expression, hence the escaped parentheses.
  EXPECT_EXIT(net.forward_into(x, h1, h2, mu, sigma, raw),
              testing::ExitedWithCode(base::kCrashExitCode),
              "forward_into: input.len\\(\\)=39 != in_dim=40");
}

}  // namespace
}  // namespace ovix::tactile
