/*
 * Tests the two tactile handlers, mostly by calling on_message directly and checking the output,
 * the log lines and the shared registries. Helpers write a small contact model to the user's model
 * directory, spoil its manifest or move its file time, which drives the reload paths without
 * waiting for real time. Many tests count frames exactly, because polling, sensitivity reads and
 * timing reports all depend on the number of messages handled. The last test runs both handlers on
 * a fake hub and follows a frame from one to the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "sdk/device/glove/handlers/tactile_binary.hpp"
#include "sdk/device/glove/handlers/tactile_residual.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"
#include "tactile_calibrator/loader.hpp"
#include "tactile_calibrator/mlp.hpp"
#include "tactile_calibrator/random.hpp"

namespace ovix::sdk::glove::tactile_handlers_test {
namespace {

namespace fs = std::filesystem;
using client::testing::LogCapture;

// The expected log texts below spell this serial out, so changing it means changing them too.
constexpr const char* kSerial = "GLOVE-TAC-1";

// With no user there is no model directory, so handlers built on such a store run on the default
// calibration or the fallback.
std::shared_ptr<SdkParamStore> store_of(std::optional<std::string> user) {
  return std::make_shared<SdkParamStore>(kSerial, core::kDeviceClassGlove, std::move(user),
                                         toml::table{}, false);
}

HandlerContext context_of(std::shared_ptr<SdkParamStore> store, std::string topic) {
  return HandlerContext{kSerial, std::move(topic), std::move(store), {}};
}

fs::path model_dir_of(const std::string& user) {
  return tactile_model_paths(user, kSerial).value().dir;
}

// Every threshold `threshold`, user scale 1, small deterministic weights.
void publish_model(const fs::path& dir, float threshold = 2.0f) {
  tactile::ContactParams p = tactile::default_contact_params();
  for (std::size_t i = 0; i < kTactileTaxels; ++i) {
    p.z_threshold[i] = threshold;
    p.valid_mask[i] = 1;
  }
  // The fixed seed makes every publication write the same weights.
  tactile::Rng rng(7);
  const auto weights =
      tactile::BaselineMlp<float>(40, kTactileTaxels, 0.1f, 0.0f, rng).save_safetensors();
  // A fatal assertion leaves only this helper; the calling test records the failure and carries
  // on.
  ASSERT_TRUE(tactile::publish_contact_model(dir, weights, tactile::encode_contact_params(p), {}));
}

// Rewrites the model's manifest to declare another taxel count; the directory is refused.
void make_incompatible(const fs::path& dir) {
  // The outer value() unwraps the result, the inner one the optional manifest, so a model must
  // have been published to dir first.
  auto info = tactile::read_contact_info(dir).value().value();
  info.contract.tactile_pixels = 768;
  // The temporary stream is closed at the end of this statement, so the whole manifest is on disk
  // before a handler reads it.
  std::ofstream(dir / "contact.json", std::ios::trunc) << tactile::serialize_contact_info(info);
}

// Moves the model file's time forward so that the poll sees a change whatever the clock's grain.
void touch_later(const fs::path& dir, int seconds) {
  fs::last_write_time(dir / "contact.json",
                      fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// Sequence number and time move together: seq 42 gives a timestamp of 1042, so a header copied
// from the wrong residual shows up in both fields.
core::TactileResidual residual_of(float z, std::uint32_t seq = 1) {
  core::TactileResidual r;
  r.header = {seq, 1000u + seq, "l_tactile"};
  r.data.assign(kTactileTaxels, z);
  return r;
}

// Passing n lets a test build a frame of a wrong length, such as 768.
core::TactileFrame frame_of(std::uint64_t t_us, float value = 0.5f,
                            std::size_t n = kTactileTaxels) {
  core::TactileFrame f;
  f.header = {7, t_us, "l_tactile"};
  f.data.assign(n, value);
  return f;
}

// Every angle has its own value, 0.1 * (5 * finger + joint), so a test can tell which finger and
// joint a number came from: finger 1, joint 0 is 0.5.
core::HandJointAngles angles_at(std::uint64_t t_us, std::size_t fingers = 5) {
  core::HandJointAngles a;
  a.header = {3, t_us, "l_wrist"};
  for (std::size_t f = 0; f < fingers; ++f) {
    core::FingerJointAngles finger;
    for (std::size_t j = 0; j < 5; ++j) finger.angles[j] = 0.1 * static_cast<double>(f * 5 + j);
    a.fingers.push_back(finger);
  }
  return a;
}

HubMessage message_of(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

const HubMessage kTrigger = message_of({});

// Empty stands both for nothing published and for bytes that do not decode as T.
template <class T>
std::optional<T> decoded(const OutputBytes& out) {
  if (!out) return std::nullopt;
  auto value = core::compact_decode<T>(*out);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Runs `frames` triggers; the decisions of the last output, or none when nothing came out.
std::optional<std::vector<float>> binary_after(TactileBinaryHandler& handler, int frames) {
  std::optional<std::vector<float>> last;
  for (int i = 0; i < frames; ++i) {
    // A frame without output leaves the earlier result in place. An empty return therefore proves
    // that none of the frames published, while a full one says only that at least one did.
    if (auto out = decoded<core::TactileBinary>(handler.on_message(kTrigger))) last = out->data;
  }
  return last;
}

bool same_header(const core::FrameHeader& a, const core::FrameHeader& b) {
  return a.seq == b.seq && a.timestamp_us == b.timestamp_us && a.frame_id == b.frame_id;
}

bool all_equal(const std::vector<float>& v, float expected) {
  for (float x : v) {
    if (x != expected) return false;
  }
  // An empty vector counts as a failure, so a handler that publishes no taxels cannot pass.
  return !v.empty();
}

class TactileHandlers : public ::testing::Test {
 protected:
  // The registries belong to the process and outlast the fixture, so a value left behind would
  // reach the next test using the same serial.
  void TearDown() override {
    residual_registry().set(kSerial, nullptr);
    pose_state_registry().set(kSerial, nullptr);
  }
  void put_residual(float z, std::uint32_t seq = 1) {
    residual_registry().set(kSerial,
                            std::make_shared<const core::TactileResidual>(residual_of(z, seq)));
  }
  sdk::testing::TestHome home_;
};

// -- tactile_binary ----------------------------------------------------------------------------

TEST_F(TactileHandlers, SensitivityIsReadOnTheFirstAndEveryTenthFrameAndClamped) {
  // Without a residual on_message returns before the sensitivity counter, and the frame counts
  // below would not hold.
  put_residual(0.0f);
  struct Case {
    const char* name;
    std::optional<toml::value<double>> f;
    std::optional<toml::value<std::int64_t>> i;
    std::optional<toml::value<std::string>> s;
    float expected;
  };
  // At most one of f, i and s is set per case. Values outside 0.5 to 3.0 go to the nearer limit,
  // while infinity gives 1.0 rather than 3.0 because it is rejected before the clamp. Text is no
  // number and gives 1.0 as well.
  const Case cases[] = {
      {"integer 5", std::nullopt, toml::value<std::int64_t>(5), std::nullopt, 3.0f},
      {"float 0.1", toml::value<double>(0.1), std::nullopt, std::nullopt, 0.5f},
      {"text", std::nullopt, std::nullopt, toml::value<std::string>("high"), 1.0f},
      {"not finite", toml::value<double>(std::numeric_limits<double>::infinity()), std::nullopt,
       std::nullopt, 1.0f},
      {"in range", toml::value<double>(2.25), std::nullopt, std::nullopt, 2.25f},
      {"integer 2", std::nullopt, toml::value<std::int64_t>(2), std::nullopt, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_of(std::nullopt);
    TactileBinaryHandler handler(context_of(store, "tactile_binary"));
    // This first frame uses up the initial read while the store is still empty, so the value
    // written next has to wait for frame 11.
    ASSERT_TRUE(binary_after(handler, 1));
    EXPECT_EQ(handler.sensitivity(), 1.0f);  // no value
    if (c.f) {
      ASSERT_TRUE(store->set_value(kTactileSensitivityKey, *c.f));
    }
    if (c.i) {
      ASSERT_TRUE(store->set_value(kTactileSensitivityKey, *c.i));
    }
    if (c.s) {
      ASSERT_TRUE(store->set_value(kTactileSensitivityKey, *c.s));
    }
    ASSERT_TRUE(binary_after(handler, 9));  // frames 2..10 keep the first reading
    EXPECT_EQ(handler.sensitivity(), 1.0f);
    ASSERT_TRUE(binary_after(handler, 1));  // frame 11 reads again
    EXPECT_EQ(handler.sensitivity(), c.expected);
  }
}

TEST_F(TactileHandlers, TheClampedSensitivityMovesTheContactThreshold) {
  publish_model(model_dir_of("alice"), 2.0f);  // contact above 2 / sensitivity
  struct Case {
    const char* name;
    double sensitivity;
    float below, above;
  };
  // The pairs straddle 2 / sensitivity: 2 / 3.0 is about 0.67, 2 / 0.5 is 4 and 2 / 1.0 is 2.
  // Without the clamp, 5.0 would put the limit at 0.4 and 0.6 would already be contact.
  const Case cases[] = {
      {"5 acts as 3.0", 5.0, 0.6f, 0.7f},
      {"0.1 acts as 0.5", 0.1, 3.9f, 4.1f},
      {"1.0", 1.0, 1.9f, 2.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_of("alice");
    // Written before the handler sees its first frame, the value is picked up at once and no
    // ten-frame wait is needed.
    ASSERT_TRUE(store->set_value(kTactileSensitivityKey, toml::value<double>(c.sensitivity)));
    TactileBinaryHandler handler(context_of(store, "tactile_binary"));
    ASSERT_FALSE(handler.incompatible());
    put_residual(c.below);
    auto none = binary_after(handler, 3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(all_equal(*none, 0.0f));
    put_residual(c.above);
    auto contact = binary_after(handler, 2);  // the detector wants two frames in a row
    ASSERT_TRUE(contact);
    EXPECT_TRUE(all_equal(*contact, 1.0f));
  }
}

TEST_F(TactileHandlers, BinaryCopiesTheHeaderAndPublishesNothingWithoutAResidual) {
  LogCapture logs;
  TactileBinaryHandler handler(context_of(store_of(std::nullopt), "tactile_binary"));
  EXPECT_FALSE(handler.on_message(kTrigger));
  // A missing residual is an ordinary state and is passed over without a log line.
  EXPECT_TRUE(logs.messages().empty()) << logs.all();
  put_residual(5.0f, 42);
  auto out = decoded<core::TactileBinary>(handler.on_message(kTrigger));
  ASSERT_TRUE(out);
  EXPECT_TRUE(same_header(out->header, residual_of(5.0f, 42).header));
  // No user, no model: the default calibration never reports contact.
  auto later = binary_after(handler, 5);
  ASSERT_TRUE(later);
  EXPECT_TRUE(all_equal(*later, 0.0f));
  // A residual of the legacy length is rejected.
  residual_registry().set(
      kSerial, std::make_shared<const core::TactileResidual>(
                   core::TactileResidual{residual_of(0.0f).header, std::vector<float>(768, 0.0f)}));
  // The length check comes ahead of the detector, so 768 values yield no output even though the
  // same handler has just been publishing.
  EXPECT_FALSE(handler.on_message(kTrigger));
}

TEST_F(TactileHandlers, BinaryPicksUpAUserModelWithinThirtyFrames) {
  // The model exists from the start but belongs to a user the store does not have yet, so the
  // handler begins with the default calibration.
  publish_model(model_dir_of("alice"), 0.5f);
  auto store = store_of(std::nullopt);
  TactileBinaryHandler handler(context_of(store, "tactile_binary"));
  put_residual(1.0f);
  ASSERT_TRUE(binary_after(handler, 2));
  // The poll works out the directory from the store's current user each time, so changing the user
  // is enough to make it see a different model.
  store->rebind_user("alice", toml::table{});
  LogCapture logs;
  int frames = 0;
  std::optional<std::vector<float>> out;
  for (; frames < 30; ++frames) {
    out = binary_after(handler, 1);
    // The two frames above already count towards the poll. With the poll on the 30th frame, the
    // reload comes when frames is 27.
    if (logs.has_prefix("tactile_binary: reloaded calibration")) break;
  }
  // The loop leaves frames at 30 only if the reload line never appeared.
  EXPECT_LT(frames, 30);
  EXPECT_TRUE(logs.has("tactile_binary: reloaded calibration for sn=GLOVE-TAC-1 from " +
                       model_dir_of("alice").string()))
      << logs.all();
  // The residual of 1.0 is above the model's 0.5 at sensitivity 1.0, and two frames give the
  // detector the run it wants.
  out = binary_after(handler, 2);
  ASSERT_TRUE(out);
  EXPECT_TRUE(all_equal(*out, 1.0f));
}

TEST_F(TactileHandlers, BinaryIsFailClosedUntilACompatibleModelArrives) {
  const fs::path dir = model_dir_of("alice");
  publish_model(dir);
  // The manifest must be spoiled before the handler is built, since the constructor does the first
  // load.
  make_incompatible(dir);
  put_residual(5.0f);
  LogCapture logs;
  TactileBinaryHandler handler(context_of(store_of("alice"), "tactile_binary"));
  EXPECT_TRUE(handler.incompatible());
  // Exactly one line is expected: the constructor reports the refusal, and no frame has run yet.
  ASSERT_EQ(logs.lines().size(), 1u) << logs.all();
  EXPECT_EQ(logs.lines()[0].level, base::log::Level::Error);
  EXPECT_TRUE(logs.lines()[0].message.starts_with(
      "tactile_binary: contact calibration INCOMPATIBLE for sn=GLOVE-TAC-1: "))
      << logs.all();
  EXPECT_TRUE(
      logs.lines()[0].message.ends_with("; expected 744-dim (24x31). Fail-closed: NOT publishing "
                                        "binary until a 744-dim contact model "
                                        "is provided (no all-zero 'no contact' output)."))
      << logs.all();
  // Stopping one short of the poll lets the file be touched before the 30th frame looks at it.
  EXPECT_FALSE(binary_after(handler, 29));

  // Still incompatible, but the file changed: the reload is refused and retried next poll.
  touch_later(dir, 5);
  EXPECT_FALSE(binary_after(handler, 1));
  EXPECT_TRUE(logs.has("tactile_binary: model reload rejected; will retry after the next poll"))
      << logs.all();
  EXPECT_TRUE(handler.incompatible());

  // Publishing again replaces the spoiled manifest, and the larger offset below sets the file
  // apart from the touch by 5 seconds.
  publish_model(dir);
  touch_later(dir, 10);
  EXPECT_FALSE(binary_after(handler, 29));  // the poll that retries comes on the 30th frame
  // The frame that reloads also publishes, because on_message tests incompatible_ after polling.
  EXPECT_TRUE(binary_after(handler, 1));
  EXPECT_FALSE(handler.incompatible());
  EXPECT_TRUE(
      logs.has("tactile_binary: reloaded calibration for sn=GLOVE-TAC-1 from " + dir.string()));
}

// -- tactile_residual --------------------------------------------------------------------------

TEST(TactilePoseState, FreshnessAndShape) {
  const std::uint64_t t = 10'000'000;
  struct Case {
    const char* name;
    std::uint64_t frame_us, pose_us;
    std::size_t fingers;
    bool fresh;
  };
  // The age limit is 150,000 us inclusive, and a pose later than the frame passes whatever the
  // gap. A time of 0 is refused on either side, even when both are 0 and the age would be 0. Fewer
  // than five fingers are refused; a sixth is ignored.
  const Case cases[] = {
      {"150,000 us older", t, t - 150'000, 5, true},
      {"150,001 us older", t, t - 150'001, 5, false},
      {"newer than the frame", t, t + 500'000, 5, true},
      {"frame time 0", 0, 0, 5, false},
      {"frame time 0, pose at 1", 0, 1, 5, false},
      {"pose time 0", t, 0, 5, false},
      {"four fingers", t, t, 4, false},
      {"six fingers", t, t, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pose = pose_state_for(angles_at(c.pose_us, c.fingers), c.frame_us);
    ASSERT_EQ(pose.has_value(), c.fresh);
    if (!pose) continue;
    // The first four angles of each finger, thumb first.
    EXPECT_DOUBLE_EQ((*pose)[0], 0.0);
    EXPECT_DOUBLE_EQ((*pose)[3], 0.3);
    // Index 4 holds 0.5, the second finger's first angle, and not 0.4: the thumb's fifth angle is
    // skipped. Index 19 is finger 4, joint 3, so 0.1 * 23 = 2.3.
    EXPECT_DOUBLE_EQ((*pose)[4], 0.5);
    EXPECT_DOUBLE_EQ((*pose)[19], 2.3);
  }
}

TEST_F(TactileHandlers, ResidualUsesAFreshPostureElseTheFallback) {
  const fs::path dir = model_dir_of("alice");
  publish_model(dir);
  TactileResidualHandler handler(context_of(store_of("alice"), "tactile_residual"));
  ASSERT_FALSE(handler.incompatible());
  // A separate pipeline loaded from the same directory gives the expected values, so no model
  // output has to be written into the test.
  tactile::ResidualPipeline reference(tactile::load_contact_model(dir).value().value());

  core::TactileFrame frame = frame_of(5'000'000, 0.5f);
  // One negative taxel among positive ones; the model's result for it is checked on its own at the
  // end.
  frame.data[3] = -2.0f;
  const auto fallback = tactile::fallback_residual_output(frame.data).z;

  // No posture at all.
  auto out =
      decoded<core::TactileResidual>(handler.on_message(message_of(core::compact_to_bytes(frame))));
  ASSERT_TRUE(out);
  EXPECT_TRUE(same_header(out->header, frame.header));
  EXPECT_EQ(out->data, fallback);
  // What was published must also be in the registry, since that is where the binary handler reads
  // it.
  ASSERT_TRUE(residual_registry().get(kSerial));
  EXPECT_EQ(residual_registry().get(kSerial)->data, fallback);

  // A posture 150,001 us old: still the fallback.
  pose_state_registry().set(
      kSerial, std::make_shared<const core::HandJointAngles>(angles_at(5'000'000 - 150'001)));
  out =
      decoded<core::TactileResidual>(handler.on_message(message_of(core::compact_to_bytes(frame))));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, fallback);

  // 150,000 us old: the model's residual, as the model computes it for that posture.
  const auto angles = angles_at(5'000'000 - 150'000);
  pose_state_registry().set(kSerial, std::make_shared<const core::HandJointAngles>(angles));
  out =
      decoded<core::TactileResidual>(handler.on_message(message_of(core::compact_to_bytes(frame))));
  ASSERT_TRUE(out);
  // The reference takes one step while the handler has already seen two frames. Equal results show
  // that frames answered by the fallback do not affect what the model gives afterwards.
  auto expected =
      reference.step(frame.data, pose_state_for(angles, frame.header.timestamp_us), 5'000'000);
  ASSERT_TRUE(expected);
  EXPECT_EQ(out->data, expected->z);
  // Without this, the comparison above could pass with the model never having been used.
  EXPECT_NE(out->data, fallback);
  EXPECT_EQ(out->data[3], -1.0f);
}

TEST_F(TactileHandlers, ResidualDropsBadFramesWithTheirLines) {
  LogCapture logs;
  TactileResidualHandler handler(context_of(store_of(std::nullopt), "tactile_residual"));
  // A single byte cannot hold a TactileFrame, so this stops at decoding, before any length check.
  EXPECT_FALSE(handler.on_message(message_of({0xFF})));
  EXPECT_TRUE(logs.has_prefix("tactile_residual: failed to deserialize TactileFrame: "))
      << logs.all();
  EXPECT_FALSE(handler.on_message(message_of(core::compact_to_bytes(frame_of(1, 0.0f, 768)))));
  EXPECT_TRUE(logs.has_prefix(
      "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). "
      "sn=GLOVE-TAC-1 topic=tactile schema_id=0x0100 actual=768"))
      << logs.all();
  // Neither bad frame may leave a residual behind, or the binary handler would go on to use it.
  EXPECT_FALSE(residual_registry().get(kSerial));
}

TEST_F(TactileHandlers, ResidualIsFailClosedAndStoresNothing) {
  const fs::path dir = model_dir_of("alice");
  publish_model(dir);
  make_incompatible(dir);
  LogCapture logs;
  TactileResidualHandler handler(context_of(store_of("alice"), "tactile_residual"));
  EXPECT_TRUE(handler.incompatible());
  EXPECT_TRUE(logs.has_prefix("tactile_residual: contact model INCOMPATIBLE for sn=GLOVE-TAC-1: "))
      << logs.all();
  EXPECT_TRUE(
      logs.lines().at(0).message.ends_with("; expected 744-dim (24x31). Fail-closed: NOT "
                                           "publishing residual until a 744-dim contact model "
                                           "is provided (no all-zero 'no contact' output)."));
  const auto bytes = core::compact_to_bytes(frame_of(1'000));
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(handler.on_message(message_of(bytes)));
  // An empty registry carries the refusal downstream: the binary handler finds no residual and
  // publishes nothing either.
  EXPECT_FALSE(residual_registry().get(kSerial));
  publish_model(dir);
  // The file is repaired within the first 29 frames' window, so the first poll already succeeds,
  // unlike the binary test, where the first one is refused.
  touch_later(dir, 10);
  EXPECT_TRUE(handler.on_message(message_of(bytes)));  // the 30th frame polls and reloads
  EXPECT_TRUE(
      logs.has("tactile_residual: reloaded contact model for sn=GLOVE-TAC-1 from " + dir.string()));
  EXPECT_TRUE(residual_registry().get(kSerial));
}

TEST_F(TactileHandlers, StepTimingOverOneHundredAndTwentySteps) {
  // Each step reads the clock twice; step 60 takes 3,000 us, the others 500 us.
  std::uint64_t now = 0;
  int reads = 0;
  auto clock = [&]() -> std::uint64_t {
    // Time advances on the second read of each pair. After the increment reads is even there and
    // reads / 2 is the step number: the 120th read belongs to step 60 and adds 3000.
    if (reads++ % 2 == 1) now += reads / 2 == 60 ? 3000 : 500;
    return now;
  };
  LogCapture logs;
  TactileResidualHandler handler(context_of(store_of(std::nullopt), "tactile_residual"), clock);
  const auto bytes = core::compact_to_bytes(frame_of(1'000));
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(handler.on_message(message_of(bytes)));
  // The report comes with the 120th step and not before.
  EXPECT_FALSE(logs.has_prefix("tactile_residual step timing"));
  ASSERT_TRUE(handler.on_message(message_of(bytes)));
  // The total is 119 * 500 + 3000 = 62,500 us; divided by 120 that is 520.8, printed as 520.
  EXPECT_EQ(logs.count("tactile_residual step timing (n=120): avg=520us max=3000us"), 1u)
      << logs.all();
  // The window starts again.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(handler.on_message(message_of(bytes)));
  // A maximum of 500 shows that the 3,000 us step of the first window was forgotten along with its
  // total.
  EXPECT_TRUE(logs.has("tactile_residual step timing (n=120): avg=500us max=500us")) << logs.all();
}

TEST_F(TactileHandlers, ResidualFeedsBinaryAndItsEndTakesTheResidualAway) {
  testing::FakeGloveHub hub(kSerial);
  auto residual = hub.start(tactile_residual_handler());
  ASSERT_TRUE(residual);
  auto binary = hub.start(tactile_binary_handler());
  ASSERT_TRUE(binary);

  ASSERT_TRUE(residual->send(frame_of(2'000, 0.25f)));
  // Waiting for the output first makes sure the residual is stored before the binary handler is
  // triggered.
  auto published = residual->next<core::TactileResidual>();
  ASSERT_TRUE(published);
  EXPECT_TRUE(same_header(published->header, frame_of(2'000).header));
  ASSERT_TRUE(binary->send(*published));
  auto decisions = binary->next<core::TactileBinary>();
  ASSERT_TRUE(decisions);
  EXPECT_TRUE(same_header(decisions->header, published->header));
  EXPECT_EQ(decisions->data.size(), kTactileTaxels);

  residual->input.reset();  // the last subscriber of tactile_residual is gone
  // The end of the residual task runs on another thread, so the test polls, for at most 500 * 5 ms
  // = 2.5 s: first until the input is let go, then until the registry entry is gone.
  for (int i = 0; i < 500 && residual->input_held(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 500 && residual_registry().get(kSerial); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(residual_registry().get(kSerial));
  ASSERT_TRUE(binary->send(*published));
  // Silence can only be shown by waiting, here 200 ms. The message itself still holds a full
  // residual, so this also shows that the handler does not read it.
  EXPECT_FALSE(binary->next<core::TactileBinary>(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace ovix::sdk::glove::tactile_handlers_test
