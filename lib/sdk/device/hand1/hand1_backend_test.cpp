/*
 * Runs the handler of the first-generation hand against in-memory fakes of its hand session,
 * realtime controller and tactile glove, and checks its path routing, error texts, background
 * streams and shutdown. A test builds the fakes, presets failures in their fields, wraps them with
 * `make`, then drives the handler through get, set, publish, subscribe and close. The fakes count
 * the calls that reach them, and the handler's own threads may be the callers, so the tests poll
 * such counters with `wait_until` where an effect comes later. Messages and payloads travel as
 * compact-encoded bytes, which the tests encode or decode themselves.
 */
#include "sdk/device/hand1/hand1_backend.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <utility>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/joint_command.hpp"
#include "core/schema/types/joint_state.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using client::ClientError;

// A controller whose reads return at once: twenty joints at 0.25, after a chosen number of
// failures.
struct FakeRealtime : HandRealtimeApi {
  explicit FakeRealtime(int failures = 0) : failures_left(failures) {}
  std::atomic<int> reads{0};
  std::atomic<int> failures_left;  // the first reads fail with a time-out
  Result<std::vector<double>, HandDriverError> read_positions() override {
    ++reads;
    // `fetch_sub` returns the value before the decrement, so a start value of 3 yields 3, 2, 1 and
    // fails three reads. The fourth read sees 0 and succeeds, as do the later ones, which see
    // negative values.
    if (failures_left.fetch_sub(1) > 0) return fail(HandDriverError::timeout(5));
    return std::vector<double>(20, 0.25);
  }
};

// A hand session that records what reaches it. The counters are atomic because a stream's thread
// can change them while the test thread polls; `written` has no guard and is read only after
// `publish` has returned.
struct FakeHand : HandSessionApi {
  std::atomic<int> realtime_starts{0}, realtime_stops{0}, closes{0}, disables{0};
  std::shared_ptr<HandRealtimeApi> attached;  // as a session keeps its controller
  // Weak, so it can tell whether a controller is still alive without itself keeping it alive.
  std::weak_ptr<HandRealtimeApi> last_controller;
  std::atomic<bool> closed_under_a_controller{false};  // close() while a controller was alive
  std::vector<std::array<double, 20>> written;
  int realtime_failures = 0;  // reads of each new controller that fail
  std::optional<HandDriverError> disable_error, close_error;
  Result<float, HandDriverError> read_input_voltage() override { return 24.5f; }
  Result<float, HandDriverError> read_temperature() override {
    // Fails on purpose, so that one plain GET path shows how a driver error reaches the client.
    return fail(HandDriverError::timeout(100));
  }
  Result<std::uint8_t, HandDriverError> read_handedness() override { return std::uint8_t{2}; }
  Result<std::uint32_t, HandDriverError> read_firmware_version() override { return 0x060400u; }
  Result<std::string, HandDriverError> read_product_sn() override { return std::string("H1SN"); }
  Result<void, HandDriverError> set_joint_positions(const std::array<double, 20>& rad) override {
    written.push_back(rad);
    return {};
  }
  // Ignores the requested rate, so a rate named in a later error text comes from the handler's own
  // bookkeeping. Keeping `attached` means a controller outlives its users until `stop_realtime`
  // resets it.
  Result<std::shared_ptr<HandRealtimeApi>, HandDriverError> start_realtime(double) override {
    ++realtime_starts;
    attached = std::make_shared<FakeRealtime>(realtime_failures);
    last_controller = attached;
    return attached;
  }
  Result<void, HandDriverError> stop_realtime() override {
    ++realtime_stops;
    attached.reset();
    return {};
  }
  // Counts the call before it looks at the preset error, so a failing attempt is counted too.
  // `close` does the same.
  Result<void, HandDriverError> disable_all_joints() override {
    ++disables;
    if (disable_error) return fail(*disable_error);
    return {};
  }
  Result<void, HandDriverError> close() override {
    // Expired means that neither the session nor a stream holds the last controller. A weak
    // pointer that was never set also counts as expired, so closing a hand that never streamed
    // leaves the flag false.
    if (!last_controller.expired()) closed_under_a_controller = true;
    ++closes;
    if (close_error) return fail(*close_error);
    return {};
  }
};

// A glove whose frames come from the test through `push`. The mutex guards `ready`, which the test
// fills while the handler's drain thread empties it.
struct FakeTactile : TactileSessionApi {
  std::mutex mutex;
  std::vector<core::TactileGloveFrame> ready;  // handed out by the next take_frames
  std::atomic<int> starts{0}, stops{0}, closes{0};
  std::optional<HandDriverError> start_error, close_error;
  std::atomic<bool> is_closed{false};

  // Derives the stamp from the sequence number, so a test can check that both belong to the same
  // frame: sequence 7 carries 1007. The frame is built before the lock is taken, which keeps the
  // locked part short.
  void push(std::uint32_t sequence) {
    core::TactileGloveFrame frame;
    frame.handedness = 1;
    frame.sequence = sequence;
    frame.timestamp_ms = 1000 + sequence;
    frame.pressure.assign(768, 0.5f);
    std::lock_guard lock(mutex);
    ready.push_back(std::move(frame));
  }
  Result<std::uint8_t, HandDriverError> read_handedness() override { return std::uint8_t{1}; }
  Result<core::TactileGloveDeviceInfo, HandDriverError> read_device_info() override {
    core::TactileGloveDeviceInfo info;
    info.serial = "TG1";
    return info;
  }
  Result<core::TactileGloveDiagnostics, HandDriverError> read_diagnostics() override {
    return core::TactileGloveDiagnostics{};
  }
  Result<void, HandDriverError> start_pressure_stream() override {
    ++starts;
    if (start_error) return fail(*start_error);
    return {};
  }
  std::vector<core::TactileGloveFrame> take_frames() override {
    std::lock_guard lock(mutex);
    // Leaves an empty vector behind, so a frame is handed out once and a call with nothing ready
    // returns no frames.
    return std::exchange(ready, {});
  }
  void stop_pressure_stream() override { ++stops; }
  Result<void, HandDriverError> close() override {
    ++closes;
    if (close_error) return fail(*close_error);
    return {};
  }
  // Reports only the flag a test sets; the fake's `close` does not change it.
  bool closed() const override { return is_closed.load(); }
};

// Builds a handler as the tests need it, with a null `tactile` standing for a hand without a
// glove. The self-reference must be set before a pressure subscription, which is refused without
// it. It is weak, so the returned pointer is what keeps the handler alive.
std::shared_ptr<OvixHandHandler> make(std::shared_ptr<FakeHand> hand,
                                      std::shared_ptr<TactileSessionApi> tactile = nullptr) {
  auto handler = std::make_shared<OvixHandHandler>("h1", hand, tactile);
  handler->set_arc_self(handler);
  return handler;
}

// Reduces a GET to one string, so an unexpected success shows up as "ok" in the comparison and
// `error()` is not called on a result that holds a value.
std::string outcome_text(const Result<std::vector<std::uint8_t>, ClientError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// The dot and the slash are interchangeable after "tactile" only, so "joint.states" is unknown
// while "tactile.status" is not. Matching respects case, and a bare "tactile/" still routes to a
// tactile resource, with an empty name.
TEST(Hand1Backend, PathRoutes) {
  using K = Hand1Path::Kind;
  struct Case {
    const char* path;
    K kind;
    const char* rest;
  };
  const Case cases[] = {
      {"tactile/status", K::TactileStatus, ""},
      {"tactile.status", K::TactileStatus, ""},
      {"tactile.pressure_frame", K::TactileResource, "pressure_frame"},
      {"tactile/", K::TactileResource, ""},
      {"joint/states", K::JointStates, ""},
      {"joint.states", K::Unknown, ""},
      {"joint_command", K::JointCommand, ""},
      {"input_voltage", K::InputVoltage, ""},
      {"temperature", K::Temperature, ""},
      {"Temperature", K::Unknown, ""},
      {"handedness", K::Handedness, ""},
      {"firmware_version", K::FirmwareVersion, ""},
      {"product_sn", K::ProductSn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Hand1Path route = parse_hand1_path(c.path);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.tactile_name, c.rest);
  }
}

// Pins the published table row by row, because clients see its order, ids, schemas and access
// bits.
TEST(Hand1Backend, ResourceListAndClock) {
  const core::NodeTypeEntry list = hand_resource_list();
  struct Row {
    const char* path;
    std::uint16_t schema;
    std::uint8_t access;
  };
  const Row rows[] = {{"input_voltage", 9, 1},
                      {"temperature", 9, 1},
                      {"handedness", 1, 1},
                      {"firmware_version", 3, 1},
                      {"product_sn", 12, 1},
                      {"joint/states", 529, 1 | 4},
                      {"joint_command", 530, 2 | 8},
                      {"tactile/status", 533, 1 | 4},
                      {"tactile/pressure_frame", 544, 1 | 4},
                      {"tactile/device_info", 546, 1},
                      {"tactile/handedness", 1, 1},
                      {"tactile/diagnostics", 545, 1}};
  // Must stop the test on a mismatch: the loop below runs over the list's size and would index
  // past the end of `rows` if the list were longer.
  ASSERT_EQ(list.resources.size(), std::size(rows));
  for (std::size_t i = 0; i < list.resources.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    const auto& r = list.resources[i];
    EXPECT_EQ(r.path.view(), rows[i].path);
    // Ids follow the position from 1, so input_voltage at index 0 has id 1 and tactile/diagnostics
    // at index 11 has id 12. Inserting a row in the middle would shift the ids after it.
    EXPECT_EQ(r.resource_id, i + 1);
    EXPECT_EQ(r.schema_id, rows[i].schema);
    EXPECT_EQ(r.access, rows[i].access);
    // Every path of the list routes to a part of the hand.
    EXPECT_NE(parse_hand1_path(rows[i].path).kind, Hand1Path::Kind::Unknown);
  }
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = now_unix_ms();
  EXPECT_GE(now, std::uint64_t(before));
  // The first reading was taken before the call, which gives the lower bound; the extra second
  // leaves room for a slow machine.
  EXPECT_LE(now, std::uint64_t(before) + 1000);
}

// The two openers report differently: the hand's error is an `SdkError` with the "hand open"
// context in its text, the glove's is the bare driver error.
TEST(Hand1Backend, OpeningFailsWithoutDrivers) {
  auto hand = open_first_generation_hand(std::nullopt);
  ASSERT_FALSE(hand.has_value());
  EXPECT_EQ(hand.error().message(),
            "Internal error: hand open: feature unsupported by current firmware or platform: "
            "OvixHand USB driver is not included in this build");
  auto tactile = open_first_generation_tactile();
  ASSERT_FALSE(tactile.has_value());
  EXPECT_EQ(hand::to_string(tactile.error()),
            "feature unsupported by current firmware or platform: tactile glove CDC driver is not "
            "included in this build");
}

// The expected texts are built with the `ClientError` factories, so this pins which error is
// chosen, not its wording. The details of a USB failure and the length of a time-out are dropped,
// while unsupported and invalid-argument errors keep their text. Of these cases only a closed
// session becomes `disconnected`.
TEST(Hand1Backend, ErrorMapping) {
  const struct {
    HandDriverError error;
    std::string text;
  } cases[] = {
      {HandDriverError::usb_io("pipe"), ClientError::protocol("device disconnected").message()},
      {HandDriverError::of(HandDriverError::Kind::Busy),
       ClientError::protocol("device busy").message()},
      {HandDriverError::session_closed(), ClientError::disconnected().message()},
      {HandDriverError::timeout(5), ClientError::protocol("timeout").message()},
      {HandDriverError::unsupported("x"), ClientError::protocol("unsupported: x").message()},
      {HandDriverError::invalid_argument("y"),
       ClientError::protocol("invalid argument: y").message()},
  };
  for (const auto& c : cases) EXPECT_EQ(client_error_from_hand(c.error).message(), c.text);
}

TEST(Hand1Backend, BackendErrorTexts) {
  using K = HandBackendError::Kind;
  const struct {
    HandBackendError error;
    std::string text;
  } cases[] = {
      {HandBackendError::from_native(HandDriverError::usb_io("pipe stalled")),
       "native: USB I/O error: pipe stalled"},
      {HandBackendError::from_native(HandDriverError::timeout(250)),
       "native: operation timed out after 250ms"},
      {HandBackendError::sdk("joint map missing"), "sdk: joint map missing"},
      {HandBackendError::sdk(""), "sdk: "},
      {HandBackendError::of(K::NotConnected), "not connected"},
      {HandBackendError::of(K::InvalidGridShape), "invalid grid shape"},
      {HandBackendError::of(K::GloveNotPaired), "tactile glove not paired on this OvixHand"},
  };
  // An empty payload still gets its prefix, as "sdk: " shows; the variants without a payload print
  // their fixed text alone.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(Hand1Backend, GetPaths) {
  auto hand = std::make_shared<FakeHand>();
  auto without = make(hand);
  // A known path that can only be subscribed to gets a hint, while joint_command, which is written
  // to, is answered as not found.
  EXPECT_EQ(outcome_text(without->get("joint/states")),
            ClientError::protocol("joint/states is SUB-only; use subscribe()").message());
  EXPECT_EQ(outcome_text(without->get("joint_command")),
            ClientError::path_not_found("joint_command").message());
  EXPECT_EQ(outcome_text(without->get("tactile.device_info")),
            ClientError::protocol("tactile_not_present").message());
  EXPECT_EQ(outcome_text(without->get("temperature")), ClientError::protocol("timeout").message());
  auto voltage = without->get("input_voltage");
  ASSERT_TRUE(voltage.has_value());
  // Exact comparison works here because 24.5 has an exact binary form and the encoding must not
  // alter it.
  EXPECT_EQ(core::compact_decode<float>(*voltage).value(), 24.5f);
  EXPECT_EQ(core::compact_decode<std::string>(*without->get("product_sn")).value(), "H1SN");

  auto with = make(hand, std::make_shared<FakeTactile>());
  auto a = with->get("tactile/device_info");
  auto b = with->get("tactile.device_info");
  ASSERT_TRUE(a.has_value());
  // Both spellings must yield the same bytes, not merely an answer.
  EXPECT_EQ(*a, *b);
  // The error repeats the path as the caller spelled it, with the dot.
  EXPECT_EQ(outcome_text(with->get("tactile.pressure_frame")),
            ClientError::path_not_found("tactile.pressure_frame").message());
  EXPECT_EQ(with->set("handedness", {}).error().message(),
            ClientError::unsupported("SET not supported for handedness").message());
  with->close();
  // The fake hand would still answer this read, so the refusal comes from the handler's own closed
  // state.
  EXPECT_EQ(outcome_text(with->get("handedness")), ClientError::disconnected().message());
}

TEST(Hand1Backend, PublishNeedsTwentyPositions) {
  auto hand = std::make_shared<FakeHand>();
  auto handler = make(hand);
  // One below and one above the required twenty, to catch a check that tests only one side.
  for (std::size_t count : {19u, 21u}) {
    core::HandJointCommand command;
    command.position.assign(count, 0.1);
    auto r = handler->publish("joint_command", core::compact_to_bytes(command));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              ClientError::protocol("invalid argument: expected 20 position values, got " +
                                    std::to_string(count))
                  .message());
  }
  // Both bad commands must be refused before anything reaches the joints.
  EXPECT_TRUE(hand->written.empty());
  core::HandJointCommand ok;
  ok.position.assign(20, 0.5);
  ASSERT_TRUE(handler->publish("joint_command", core::compact_to_bytes(ok)).has_value());
  ASSERT_EQ(hand->written.size(), 1u);
  EXPECT_EQ(hand->written[0][19], 0.5);
  // The payload is empty, yet the error names the path: the kind of path decides here.
  EXPECT_EQ(handler->publish("temperature", {}).error().message(),
            ClientError::unsupported("PUB not supported for temperature").message());
}

TEST(Hand1Backend, JointStatesStreamSharesAndStopsWhenIdle) {
  auto hand = std::make_shared<FakeHand>();
  auto handler = make(hand);
  auto first = handler->subscribe("joint/states");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = handler->subscribe("joint/states");
  ASSERT_TRUE(second.has_value());
  // Two subscribers share one stream and one controller, so realtime mode is started once.
  EXPECT_EQ(hand->realtime_starts.load(), 1);

  std::vector<std::uint32_t> seqs;
  for (int i = 0; i < 3; ++i) {
    auto m = first->recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(m.has_value());
    auto states = core::compact_decode<core::HandJointStates>(**m);
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(states->position.size(), 20u);
    seqs.push_back(states->header.seq);
  }
  // Consecutive numbers show that this receiver missed no message; the first number is not pinned
  // here.
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_TRUE(second->recv_for(std::chrono::seconds(5)).has_value());

  // A strict request at another rate is refused while the stream holds its controller.
  auto strict = handler->acquire_realtime(500, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(hand::to_string(strict.error()).find("already active at 1000 Hz"), std::string::npos);
  // Without `strict` the caller gets the held controller even though it runs at 1000 Hz and not at
  // the 500 asked for, so nothing is started anew.
  auto shared = handler->acquire_realtime(500, false);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(hand->realtime_starts.load(), 1);
  // This reference has to be given back. While it is held the stream's reference is not the last
  // one outside, and the stop awaited at the end would not come.
  handler->release_realtime(*shared);

  // No receivers: the stream ends after its idle time and stops realtime mode.
  const auto dropped = std::chrono::steady_clock::now();
  {
    // Moving the receivers into this block ends their lives at its closing brace; `first` and
    // `second` stay in scope until the test ends.
    auto a = std::move(*first);
    auto b = std::move(*second);
  }
  ASSERT_TRUE(test::wait_until([&] { return hand->realtime_stops.load() >= 1; }));
  // The clock was read before the receivers went away, so the measured time cannot fall short of
  // the real wait. The bound shows that the stream lingers for a while and does not stop as soon
  // as it has no receivers.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, std::chrono::milliseconds(450));
}

TEST(Hand1Backend, CloseWhileStreamingReleasesUsbAfterTheStream) {
  auto hand = std::make_shared<FakeHand>();
  auto handler = make(hand);
  auto rx = handler->subscribe("joint/states");
  ASSERT_TRUE(rx.has_value());
  // Waiting for a message makes sure the stream is running with its controller when the close
  // comes.
  ASSERT_TRUE(rx->recv_for(std::chrono::seconds(5)).has_value());
  client::testing::LogCapture log;
  handler->close();
  EXPECT_TRUE(
      log.has("[h1] ovix_hand disconnect: realtime controller still referenced; USB claim "
              "will release after the realtime controller stops"))
      << log.all();
  // The joints are disabled during `close` itself, although the USB claim is released later.
  EXPECT_EQ(hand->disables.load(), 1);
  EXPECT_FALSE(handler->is_open());
  // The release follows the stream's end on another thread, so it has to be awaited.
  ASSERT_TRUE(test::wait_until([&] { return hand->closes.load() == 1; }));
  // The stream, which ends within a millisecond of the close, let its controller go first.
  EXPECT_FALSE(hand->closed_under_a_controller.load());
  // A second close must not release the USB claim again.
  handler->close();
  EXPECT_EQ(hand->closes.load(), 1);
}

// The status can be subscribed to without a glove and then reports state 0, whereas the pressure
// frames are refused.
TEST(Hand1Backend, TactileStatusWithoutGlove) {
  auto handler = make(std::make_shared<FakeHand>());
  auto rx = handler->subscribe("tactile/status");
  ASSERT_TRUE(rx.has_value());
  auto first = rx->recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(first.has_value());
  auto status = core::compact_decode<core::TactileGloveStatus>(**first);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, 0);
  EXPECT_EQ(status->last_frame_age_ms, 0u);
  EXPECT_TRUE(rx->recv_for(std::chrono::seconds(5)).has_value());  // the 50 ms thread
  EXPECT_EQ(handler->subscribe("tactile.pressure_frame").error().message(),
            ClientError::protocol("tactile_not_present").message());
  EXPECT_EQ(handler->subscribe("handedness").error().message(),
            ClientError::unsupported("SUB not supported for handedness").message());
  handler->close();
}

TEST(Hand1Backend, PressureFramesFlowAndTheirAgeShowsInTheStatus) {
  auto glove = std::make_shared<FakeTactile>();
  auto handler = make(std::make_shared<FakeHand>(), glove);
  auto status_rx = handler->subscribe("tactile/status");
  ASSERT_TRUE(status_rx.has_value());
  auto before = core::compact_decode<core::TactileGloveStatus>(
      **status_rx->recv_for(std::chrono::seconds(5)));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->state, 1);
  EXPECT_EQ(before->last_frame_age_ms, 0u);  // no frame yet

  auto rx = handler->subscribe("tactile/pressure_frame");
  ASSERT_TRUE(rx.has_value()) << rx.error().message();
  auto again = handler->subscribe("tactile.pressure_frame");  // shares the running drain
  ASSERT_TRUE(again.has_value());
  // Both spellings lead to one drain, so the glove's stream is started once for the two receivers.
  EXPECT_EQ(glove->starts.load(), 1);
  glove->push(7);
  glove->push(8);
  // The frames may be drained together or one at a time; either way they arrive as separate
  // messages in the order pushed.
  for (std::uint32_t expected : {7u, 8u}) {
    auto m = rx->recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(m.has_value());
    auto frame = core::compact_decode<core::TactileGloveFrame>(**m);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->sequence, expected);
    EXPECT_EQ(frame->timestamp_ms, 1000 + expected);
    EXPECT_EQ(frame->pressure.size(), 768u);
  }
  // Once a frame was read the status carries its age: small, and growing without frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  std::optional<core::TactileGloveStatus> later;
  ASSERT_TRUE(test::wait_until([&] {
    // Each poll takes one message. Statuses queued before the frames arrived still say 0, so the
    // loop reads on until one shows an age of at least 100 ms.
    auto m = status_rx->try_recv();
    if (m) later = core::compact_decode<core::TactileGloveStatus>(**m).value();
    return later && later->last_frame_age_ms >= 100;
  }));
  EXPECT_EQ(later->state, 1);
  // The fake's frames carry stamps of 1007 and 1008, far from the wall clock's value. An age this
  // small therefore cannot be wall-clock time minus the frame's own stamp; it has to count from
  // when the frame was read.
  EXPECT_LT(later->last_frame_age_ms, 10000u);

  // Without receivers the drain stops the glove's stream after its idle time.
  const auto dropped = std::chrono::steady_clock::now();
  {
    auto a = std::move(*rx);
    auto b = std::move(*again);
  }
  ASSERT_TRUE(test::wait_until([&] { return glove->stops.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, std::chrono::milliseconds(450));
  // A new subscriber starts it again (once the ended drain has let go of its flag).
  std::optional<OvixHandHandler::Receiver> next;
  EXPECT_TRUE(test::wait_until([&] {
    auto r = handler->subscribe("tactile.pressure_frame");
    // A subscription made while the old drain is still winding down may succeed without a new
    // start. Each success replaces the receiver kept before, and the loop goes on until the glove
    // has been started a second time.
    if (r) next.emplace(std::move(*r));
    return glove->starts.load() == 2;
  }));
  EXPECT_TRUE(next.has_value());
  handler->close();
}

// A failed start must leave nothing behind that blocks the next subscriber.
TEST(Hand1Backend, APressureStreamThatCannotStartFailsOnlyThatSubscription) {
  auto glove = std::make_shared<FakeTactile>();
  glove->start_error = HandDriverError::usb_io("stall");
  auto handler = make(std::make_shared<FakeHand>(), glove);
  auto refused = handler->subscribe("tactile.pressure_frame");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            ClientError::protocol("tactile stream start: invalid argument: tactile not attached")
                .message());
  glove->start_error.reset();
  auto accepted = handler->subscribe("tactile.pressure_frame");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // The refused attempt counts as the first start. A second one shows that the failure did not
  // leave the drain marked as running, since the new subscription would then have joined it
  // without starting the glove.
  EXPECT_EQ(glove->starts.load(), 2);

  // Without a self-reference the drain cannot be started.
  auto unshared = std::make_shared<OvixHandHandler>("h1", std::make_shared<FakeHand>(), glove);
  // This handler was built without `make`, so its self-reference was never set.
  auto orphan = unshared->subscribe("tactile.pressure_frame");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(),
            ClientError::protocol(
                "tactile stream start: invalid argument: ovix_hand composite arc missing")
                .message());
  handler->close();
}

// The handler holds a glove object here, but one that reports itself closed is treated like no
// glove at all: reads and pressure frames are refused, and the status says state 0.
TEST(Hand1Backend, AClosedGloveIsNotPresent) {
  auto glove = std::make_shared<FakeTactile>();
  glove->is_closed = true;
  auto handler = make(std::make_shared<FakeHand>(), glove);
  EXPECT_EQ(outcome_text(handler->get("tactile/handedness")),
            ClientError::protocol("tactile_not_present").message());
  EXPECT_EQ(handler->subscribe("tactile.pressure_frame").error().message(),
            ClientError::protocol("tactile_not_present").message());
  auto rx = handler->subscribe("tactile/status");
  ASSERT_TRUE(rx.has_value());
  auto status =
      core::compact_decode<core::TactileGloveStatus>(**rx->recv_for(std::chrono::seconds(5)));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, 0);
  handler->close();
}

// Closing has three steps that can fail: disabling the joints, closing the glove and closing the
// hand. The cases fail each alone and then all together, so that no failure can hide or skip a
// later step.
TEST(Hand1Backend, EveryFailureOfTheCloseIsLoggedAndTheCloseGoesOn) {
  struct Case {
    const char* name;
    bool disable_fails, glove_close_fails, hand_close_fails;
    std::vector<std::pair<std::string, std::string>> lines;  // target, message
  };
  // The first two steps log under the handler's target and the closing of the hand under the
  // composite's, so the expected lines name both.
  const std::string handler_target = "ovix_sdk::devices::ovix_hand::handler";
  const std::string composite_target = "ovix_sdk::devices::ovix_hand::composite";
  const Case cases[] = {
      {"nothing fails", false, false, false, {}},
      {"disable",
       true,
       false,
       false,
       {{handler_target,
         "[h1] ovix_hand disconnect: disable_all failed: operation timed out after 5ms"}}},
      {"glove",
       false,
       true,
       false,
       {{handler_target,
         "[h1] ovix_hand disconnect: tactile close failed: tactile USB connection lost"}}},
      {"hand",
       false,
       false,
       true,
       {{composite_target, "[h1] ovix_hand close_hand failed: USB I/O error: gone"}}},
      {"all",
       true,
       true,
       true,
       {{handler_target,
         "[h1] ovix_hand disconnect: disable_all failed: operation timed out after 5ms"},
        {handler_target,
         "[h1] ovix_hand disconnect: tactile close failed: tactile USB connection lost"},
        {composite_target, "[h1] ovix_hand close_hand failed: USB I/O error: gone"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so that the counts below start from zero.
    auto hand = std::make_shared<FakeHand>();
    auto glove = std::make_shared<FakeTactile>();
    if (c.disable_fails) hand->disable_error = HandDriverError::timeout(5);
    if (c.glove_close_fails) {
      glove->close_error = HandDriverError::of(HandDriverError::Kind::TactileConnectionLost);
    }
    if (c.hand_close_fails) hand->close_error = HandDriverError::usb_io("gone");
    auto handler = make(hand, glove);
    client::testing::LogCapture log;
    handler->close();
    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& line : log.lines()) {
      // Only warnings are compared, so lines at other levels do not disturb the case in which
      // nothing fails.
      if (line.level == base::log::Level::Warn) warnings.emplace_back(line.target, line.message);
    }
    // Comparing whole vectors checks the order of the steps too, and catches an extra warning as
    // well as a lacking one.
    EXPECT_EQ(warnings, c.lines);
    // Every step ran: joints disabled, glove closed, USB claim released, once.
    EXPECT_EQ(hand->disables.load(), 1);
    EXPECT_EQ(glove->closes.load(), 1);
    // No stream holds a controller here, so the claim is released within `close` and the count can
    // be read without waiting.
    EXPECT_EQ(hand->closes.load(), 1);
    EXPECT_FALSE(handler->is_open());
  }
}

TEST(Hand1Backend, AFailedRealtimeReadIsLoggedAndTheStreamGoesOn) {
  auto hand = std::make_shared<FakeHand>();
  // Has to be set before subscribing, because `start_realtime` hands the number to the controller
  // it creates.
  hand->realtime_failures = 3;
  auto handler = make(hand);
  // Capturing starts before the subscription, since the failing reads begin as soon as the stream
  // runs.
  client::testing::LogCapture log;
  auto rx = handler->subscribe("joint/states");
  ASSERT_TRUE(rx.has_value());
  auto m = rx->recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(m.has_value());
  auto states = core::compact_decode<core::HandJointStates>(**m);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(states->header.seq, 0u);  // failed reads send nothing and count nothing
  std::size_t failures = 0;
  for (const auto& line : log.lines()) {
    if (line.level == base::log::Level::Warn &&
        line.target == "ovix_sdk::devices::ovix_hand::handler" &&
        line.message ==
            "ovix_hand joint/states realtime read failed: operation timed out after 5ms") {
      ++failures;
    }
  }
  // The message received above comes from the fourth read, so the three failed ones lie behind it
  // and the log can be counted without waiting. Exactly three shows that each failure is logged
  // once.
  EXPECT_EQ(failures, 3u);
  handler->close();
}

}  // namespace
}  // namespace ovix::sdk
