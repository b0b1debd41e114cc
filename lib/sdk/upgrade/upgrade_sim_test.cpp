// The firmware procedures' steps against the simulated device on loopback: erase, transfer,
// processing and reboot, with the device's faults. Budgets are shortened; the defaults are
// the context's own (upgrade_context_test.cpp).

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "core/frame.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "sdk/upgrade/upgrade_executor.hpp"
#include "sdk/upgrade/upgrade_waits.hpp"
#include "support/allocation_count.hpp"
#include "support/discover_reply.hpp"
#include "support/param_name.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/loopback_scan.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

struct ProgressSeen {
  UpgradeState state;
  std::uint8_t percent;
  std::string message;
};

std::vector<std::uint8_t> image_of(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return image;
}

/// A simulated glove with the upgrade resources, connected through the SDK manager, and the
/// upgrade record of the connection with short budgets.
class UpgradeSim : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra) {
    if (!name_.empty()) (void)SdkManager::global().disconnect(name_);
    events_.clear();
    static int n = 0;
    name_ = "upg_glove_" + std::to_string(++n);
    serial_ = "SIM-GLOVE-U" + std::to_string(100 + n);
    std::vector<std::string> args{
        "--upgrade", "--upgrade-to", "0.13.0", "--fw",         "0.11.0", "--trace",     "--sn",
        serial_,     "--erase-ms",   "500",    "--process-ms", "300",    "--reboot-ms", "400"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = test::start_sim("glove", args);
    ASSERT_FALSE(sim_.address.empty());
    SdkConnectOptions options;
    options.auto_time_sync_interval_ms = std::nullopt;
    options.zenoh_sharing = false;
    auto device = SdkManager::global().connect(name_, ByAddress{sim_.address}, options);
    ASSERT_TRUE(device) << device.error().message();
    context_ = UpgradeContext::create(*device);
    context_.discovery = test::loopback_scan(sim_.address);
    context_.chunk_timeout_ms = 300;
    context_.processing_poll_interval_ms = 100;
    context_.processing_timeout_ms = 3000;
    context_.reboot_timeout_ms = 5000;
    context_.erase_reconnect_timeout_ms = 4000;
    context_.progress = [this](const UpgradeProgress& p) {
      events_.push_back({p.state, p.percent, std::string(p.message)});
    };
  }
  void TearDown() override { (void)SdkManager::global().disconnect(name_); }

  /// Reads the simulator's lines until one contains `needle`; the line, or empty.
  std::string sim_line(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = sim_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->find(needle) != std::string::npos) return *line;
    }
    return {};
  }
  bool has_event(std::string_view message) const {
    for (const auto& e : events_) {
      if (e.message == message) return true;
    }
    return false;
  }

  testing::TestHome home_;
  test::SimDevice sim_;
  std::string name_, serial_;
  UpgradeContext context_;
  std::vector<ProgressSeen> events_;
};

TEST_F(UpgradeSim, AWholeUpgradeBootsTheNewImage) {
  start({});
  client::testing::LogCapture logs;
  context_.chunk_size = 1400;
  const auto image = image_of(1401);  // chunk_size + 1: two chunks
  ASSERT_TRUE(test::run_task(run_erase_phase(context_, static_cast<std::uint32_t>(image.size()))))
      << logs.all();
  EXPECT_TRUE(logs.has("Device ready (erase complete)")) << logs.all();
  const auto sent = test::run_task(transfer_firmware_data(context_, image));
  ASSERT_TRUE(sent) << sent.error().message();
  // As received: the first chunk whole with the image size, the last one byte.
  EXPECT_NE(sim_line(R"({"upgrade_first_chunk":1400,"total_size":1401})"), "");
  const std::string whole = sim_line(R"("upgrade_image":1401)");
  EXPECT_NE(whole.find(R"("chunks":2,"requests":2)"), std::string::npos) << whole;
  EXPECT_NE(whole.find(base::hex_lower(base::sha256(image))), std::string::npos) << whole;
  EXPECT_TRUE(has_event("Transferring 1/2  (50.0%)"));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().percent, 45);

  const auto processed = test::run_task(wait_device_processing(context_));
  ASSERT_TRUE(processed) << processed.error().message();
  EXPECT_TRUE(*processed) << "a reboot is awaited";
  EXPECT_TRUE(has_event("Device preparing to reboot...")) << logs.all();
  const auto back = test::run_task(wait_for_reboot_and_reconnect(context_));
  ASSERT_TRUE(back) << back.error().message() << "\n" << logs.all();
  ASSERT_TRUE(context_.device);
  const auto version = context_.device->get<std::string>("firmware_version");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "0.13.0");
  EXPECT_TRUE(has_event("Reconnected, verifying..."));
}

// The chunks go out from the connection's own runtime, but every progress report runs on the
// caller's thread, in chunk order, before the transfer returns.
TEST_F(UpgradeSim, ProgressReachesTheCallerInChunkOrder) {
  start({});
  context_.chunk_size = 50;
  const auto image = image_of(50 * 200);
  ASSERT_TRUE(test::run_task(run_erase_phase(context_, static_cast<std::uint32_t>(image.size()))));
  std::vector<std::thread::id> threads;
  std::vector<std::string> messages;
  std::vector<std::uint8_t> percents;
  std::vector<std::optional<TransferChunks>> chunks;
  context_.progress = [&](const UpgradeProgress& p) {
    threads.push_back(std::this_thread::get_id());
    messages.emplace_back(p.message);
    percents.push_back(p.percent);
    chunks.push_back(p.chunks);
  };
  const auto sent = test::run_task(transfer_firmware_data(context_, image));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, TransferEnd::Answered);
  ASSERT_EQ(messages.size(), 200u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].starts_with("Transferring " + std::to_string(i + 1) + "/200  ("))
        << messages[i];
    EXPECT_EQ(chunks[i], (TransferChunks{i + 1, 200})) << "each report counts its chunks";
    EXPECT_EQ(threads[i], std::this_thread::get_id()) << i;
  }
  EXPECT_EQ(messages.front(), "Transferring 1/200  (0.0%)");
  EXPECT_EQ(percents.front(), 10);
  EXPECT_EQ(percents.back(), 45);
  EXPECT_NE(sim_line(R"("upgrade_image":10000,"chunks":200)"), "");
}

// A transfer cancelled by its caller (Ctrl+C) while chunks are in flight: the chunk loop,
// which runs on the connection's runtime, is told so there, ends within a chunk's wait, and
// the caller's wait ends after it, without success; the caller stays cancelled: a caller that
// takes the transfer's aborted end and tries its next step anyway is stopped at that step.
TEST_F(UpgradeSim, ACancelledTransferEndsItsChunkLoop) {
  start({"--reply-delay-ms", "20"});
  context_.chunk_size = 1400;
  const auto image = image_of(1400 * 400);
  ASSERT_TRUE(test::run_task(run_erase_phase(context_, static_cast<std::uint32_t>(image.size()))));
  // The last row cancels as the last chunk's progress comes, when the loop has just ended.
  for (const std::chrono::milliseconds after : {0ms, 150ms, 400ms, std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(after.count());
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<Result<TransferEnd, SdkError>> sent;
    bool aborted = false;       // the transfer ended with the aborted wait
    bool went_on = false;       // the caller's next step ran although it was cancelled
    std::exception_ptr thrown;  // how the caller ended
    auto caller = [&]() -> asio::awaitable<void> {
      try {
        auto transfer = transfer_firmware_data(context_, image);
        sent = co_await std::move(transfer);
      } catch (const std::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
      auto next = pause_ms(1);
      co_await std::move(next);
      went_on = true;
    };
    asio::co_spawn(
        io, caller(),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { thrown = e; }));
    std::chrono::steady_clock::time_point cancelled_at;
    const auto cancel_now = [&] {
      cancelled_at = std::chrono::steady_clock::now();
      cancel.emit(asio::cancellation_type::terminal);
    };
    asio::steady_timer timer(io, after);
    if (after == 1h) {
      context_.progress = [&](const UpgradeProgress& p) {
        if (p.chunks && p.chunks->done == 400) cancel_now();
      };
    } else {
      timer.async_wait([&](std::error_code) { cancel_now(); });
    }
    io.run();
    const auto waited = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_LT(waited, 2s) << "the loop did not end soon after the cancellation";
    EXPECT_TRUE(aborted || (sent && !*sent)) << "a cancelled transfer is no success";
    EXPECT_FALSE(went_on) << "the cancelled caller went on to its next step";
    EXPECT_TRUE(thrown) << "the cancelled caller did not end aborted";
  }
  EXPECT_EQ(sim_line(R"("upgrade_image":560000)", 500ms), "") << "the image was not sent whole";
}

/// How many times operator new has run on the one worker of `rt` so far.
std::size_t allocations_on(client::Runtime& rt) {
  std::promise<std::size_t> count;
  auto counted = count.get_future();
  asio::post(rt.executor(), [&count] { count.set_value(t_allocations); });
  return counted.get();
}

// A chunk's write allocates nothing on the connection's thread, where the chunk loop, the
// exchange and the receive loop run: the chunk's request keeps its bytes' room from chunk to
// chunk, and its compact form lies on the stack until it is encoded into its frame.
TEST_F(UpgradeSim, TheChunkLoopAllocatesNothingPerChunk) {
  start({});
  context_.chunk_size = 1400;
  constexpr std::size_t kChunks = 400;
  const auto image = image_of(1400 * kChunks);
  ASSERT_TRUE(test::run_task(run_erase_phase(context_, static_cast<std::uint32_t>(image.size()))));
  const std::shared_ptr<client::Runtime> runtime = context_.device->connection()->runtime_handle();
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->workers(), 1u) << "the count is that of the one worker";
  const std::size_t before = allocations_on(*runtime);
  const auto sent = test::run_task(transfer_firmware_data(context_, image));
  const std::size_t during = allocations_on(*runtime) - before;
  ASSERT_TRUE(sent) << sent.error().message();
  // The loop's own set-up, its log lines every 100 chunks and the connection's heartbeat
  // allocate a little; one allocation a chunk would be 400.
  EXPECT_LT(during, kChunks / 10) << during << " allocations for " << kChunks << " chunks";
  EXPECT_NE(sim_line(R"("upgrade_image":560000,"chunks":400)"), "");
}

TEST_F(UpgradeSim, NoAttemptsSendNothing) {
  start({});
  context_.max_chunk_attempts = 0;
  const auto image = image_of(3000);
  ASSERT_TRUE(test::run_task(run_erase_phase(context_, static_cast<std::uint32_t>(image.size()))));
  const auto sent = test::run_task(transfer_firmware_data(context_, image));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Internal error: Max retries exceeded");
  EXPECT_EQ(sim_line("upgrade_first_chunk", 300ms), "") << "no chunk reached the device";
}

// After an upgrade without reboot the handle must be one connected with the run's own flag:
// another is replaced by a new connection made with it, and without a handle the device is
// gone.
TEST_F(UpgradeSim, TheConnectionCheckAfterAnUpgradeWithoutReboot) {
  start({});
  ASSERT_TRUE(context_.device);
  const std::uint8_t own = context_.device->creation_flag() ? 1 : 0;
  ASSERT_TRUE(test::run_task(ensure_device_connection(context_)));
  EXPECT_EQ(context_.device->creation_flag() ? 1 : 0, own) << "the same handle is kept";

  const auto old_connection = context_.device->connection();
  context_.connect_flag = own == 0 ? 1 : 0;
  const auto replaced = test::run_task(ensure_device_connection(context_));
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(context_.device);
  EXPECT_EQ(context_.device->creation_flag() ? 1 : 0, context_.connect_flag);
  EXPECT_NE(context_.device->connection(), old_connection) << "connected again";

  context_.device.reset();
  const auto gone = test::run_task(ensure_device_connection(context_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), SdkError::disconnected().message());
}

// The search after a restart waits longer for the DISCOVER answer after each scan that found
// nothing: a device whose every answer comes later than a scan's own wait is found again.
TEST_F(UpgradeSim, TheRebootWaitFindsADeviceThatAnswersLate) {
  start({"--reply-delay-ms", "250"});
  client::testing::LogCapture logs;
  context_.discovery.udp_timeout = 100ms;  // less than half the device's delay
  context_.reboot_timeout_ms = 15000;      // the default
  const auto back = test::run_task(wait_for_reboot_and_reconnect(context_));
  ASSERT_TRUE(back) << back.error().message() << "\n" << logs.all();
  ASSERT_TRUE(context_.device);
  EXPECT_TRUE(context_.device->connection()->backend_is_connected());
  EXPECT_TRUE(logs.has("scan complete: no devices found")) << "a first scan missed the answer";
  EXPECT_EQ(context_.unfound_attempts, 0u) << "the attempt that found it starts the count anew";
}

// An attempt whose wait for the DISCOVER answer is long costs no more than the device's answer
// and the connect: the scan ends as the device it looks for answered.
TEST_F(UpgradeSim, AReconnectAttemptEndsAtTheDevicesAnswer) {
  start({});
  client::testing::LogCapture logs;
  context_.discovery.udp_timeout = 5000ms;
  context_.device.reset();
  ASSERT_TRUE(SdkManager::global().disconnect(name_));
  const auto started = std::chrono::steady_clock::now();
  const auto found = test::run_task(reconnect_into_context(context_));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found) << logs.all();
  EXPECT_LT(took, 2500ms) << "the scan waited out its window";
  ASSERT_TRUE(context_.device);
  EXPECT_TRUE(context_.device->connection()->backend_is_connected());
}

// Each reconnect attempt in a row that found nothing doubles the next one's wait for the
// DISCOVER answer, up to the latest answer a device keeping a session can give; a scan whose own
// wait is longer keeps it.
TEST(UpgradeReconnect, EachAttemptThatFoundNothingWidensTheNextOnesWait) {
  struct Case {
    std::chrono::milliseconds own;
    std::uint32_t unfound;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {400ms, 0, 400ms},   {400ms, 1, 800ms},   {400ms, 2, 1600ms},  {400ms, 3, 2000ms},
      {400ms, 40, 2000ms}, {1500ms, 1, 2000ms}, {3000ms, 0, 3000ms}, {3000ms, 4, 3000ms},
  };
  for (const Case& c : cases) {
    UpgradeContext context;
    context.discovery.udp_timeout = c.own;
    context.discovery.port = 50123;
    context.unfound_attempts = c.unfound;
    const client::DiscoveryOptions where = reconnect_discovery(context);
    EXPECT_EQ(where.udp_timeout, c.wait) << c.own.count() << " ms, " << c.unfound << " unfound";
    EXPECT_EQ(where.port, 50123) << "the rest is the context's";
  }
  // It looks for the context's device, and ends by the search's end when there is one.
  UpgradeContext looking;
  looking.serial_number = "SIM-GLOVE-U7";
  EXPECT_EQ(reconnect_discovery(looking).wanted_serial, "SIM-GLOVE-U7");
  EXPECT_EQ(reconnect_discovery(looking).ends_by, std::nullopt);
  const auto until = std::chrono::steady_clock::now() + 3s;
  EXPECT_EQ(reconnect_discovery(looking, until).ends_by, until);
  UpgradeContext context;
  note_reconnect(context, false);
  note_reconnect(context, false);
  EXPECT_EQ(context.unfound_attempts, 2u);
  note_reconnect(context, true);
  EXPECT_EQ(context.unfound_attempts, 0u);
}

// How a device found by a reconnect's scan lets the connect that follows down.
enum class LetDown { Silent, Late, Gone };

// A device stand-in on loopback that answers the first DISCOVER (the scan's) and then: never
// answers again, answers every later request only after 2.5 s, or is gone.
class FoundThenLetDown {
 public:
  FoundThenLetDown(LetDown how, const std::string& serial)
      : how_(how),
        socket_(context_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = socket_.local_endpoint().port();
    test::ReplySpec found;
    found.serial.assign(serial.begin(), serial.end());
    thread_ = std::thread([this, found] {
      for (bool first = true;; first = false) {
        std::vector<std::uint8_t> buffer(1500);
        asio::ip::udp::endpoint from;
        std::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec || n < 22) return;  // stopped
        if (!first && how_ == LetDown::Silent) continue;
        if (!first) std::this_thread::sleep_for(2500ms);
        const auto request = core::decode_frame_view(std::span(buffer).first(n));
        test::ReplySpec answer = found;
        if (request) answer.seq = request->header.seq;
        // The scan names the port its answer goes to; a connect's request comes from it.
        std::uint32_t port = buffer[19] & 0x7F;
        if (buffer[19] & 0x80) port |= static_cast<std::uint32_t>(buffer[20] & 0x7F) << 7;
        if (buffer[20] & 0x80) port |= static_cast<std::uint32_t>(buffer[21] & 0x7F) << 14;
        if (first && port != 0) from.port(static_cast<std::uint16_t>(port));
        socket_.send_to(asio::buffer(test::reply_frame(answer)), from, 0, ec);
        if (how_ == LetDown::Gone) {
          socket_.close(ec);
          return;
        }
      }
    });
  }
  ~FoundThenLetDown() {
    if (how_ != LetDown::Gone) {
      asio::io_context context;
      asio::ip::udp::socket stopper(
          context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::error_code ec;
      const std::uint8_t stop[1] = {0};
      stopper.send_to(asio::buffer(stop),
                      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_), 0, ec);
    }
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  LetDown how_;
  asio::io_context context_;
  asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A search for a device again ends within its budget, its scan and its connect included: the
// device its scan found meets the connect with silence, with answers that come after the
// budget, or is gone by then.
TEST(UpgradeReconnect, ASearchEndsWithinItsBudgetWhateverItsConnectMeets) {
  testing::TestHome home;
  int n = 0;
  for (const LetDown how : {LetDown::Silent, LetDown::Late, LetDown::Gone}) {
    SCOPED_TRACE(how == LetDown::Silent ? "silent" : how == LetDown::Late ? "late" : "gone");
    client::testing::LogCapture logs;
    const std::string serial = "SIM-LETDOWN-" + std::to_string(++n);
    FoundThenLetDown device(how, serial);
    UpgradeContext context;
    context.serial_number = serial;
    context.device_name = "letdown_" + std::to_string(n);
    context.connect_flag = 0;
    context.discovery = test::loopback_scan(device.address());
    context.discovery.udp_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    constexpr auto kBudget = 1500ms;
    const bool found = test::run_task(find_device_again(context, started + kBudget, 100));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(found);
    // Room for a busy machine; a connect without that end waits 3.5 s for the first answer.
    EXPECT_LT(took, kBudget + 1500ms) << logs.all();
    EXPECT_TRUE(logs.has("scan complete: 1 device(s) total (Udp: 1)")) << "the scan found it\n"
                                                                       << logs.all();
    EXPECT_FALSE(SdkManager::global().device(context.device_name)) << "nothing is left connected";
  }
}

TEST(UpgradeTransfer, ProgressOfEachChunkOnTheTransferSpan) {
  struct Case {
    std::uint64_t done, count;
    std::uint8_t percent;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, 200, 10, "Transferring 1/200  (0.0%)"},
      {2, 200, 10, "Transferring 2/200  (1.0%)"},
      {100, 200, 27, "Transferring 100/200  (50.0%)"},
      {200, 200, 45, "Transferring 200/200  (100.0%)"},
      {1, 3, 21, "Transferring 1/3  (33.0%)"},
      {2, 3, 33, "Transferring 2/3  (66.0%)"},
  };
  for (const Case& c : cases) {
    const auto [percent, message] = transfer_progress(c.done, c.count);
    EXPECT_EQ(percent, c.percent) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

// Each fault of the device, run through the steps up to the one it concerns, and then on to
// the end as the action runs them (the reboot wait, or the connection check when the device
// did not reboot) when that step succeeded. `error` is the failing step's display text
// (empty: every step succeeds); `after` the firmware version read back at the end (none:
// no device to ask); `end_error` that of a later step that fails; `install_end` how the
// processing wait saw the device's processing end, where the row concerns it.
enum class Upto { Erase, Transfer, Processing, Reboot };
struct DeviceFault {
  std::vector<std::string> args;
  Upto upto;
  std::string error;
  std::vector<std::string> logs;              // each logged
  std::vector<std::string> events;            // each reported
  std::optional<bool> reboot = std::nullopt;  // the processing wait's answer
  std::uint64_t processing_ms = 3000;
  std::optional<std::string> after = std::string("0.11.0");
  std::string end_error = "";  // the display text of a later step's failure
  std::optional<InstallEnd> install_end = std::nullopt;
};
void PrintTo(const DeviceFault& c, std::ostream* os) {
  for (std::size_t i = 0; i < c.args.size(); ++i) *os << (i == 0 ? "" : " ") << c.args[i];
}

// One device a row: the rows run beside each other.
class UpgradeSimFault : public UpgradeSim, public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(UpgradeSimFault, DeviceFaults) {
  const DeviceFault& c = GetParam();
  start(c.args);
  if (HasFatalFailure()) return;
  client::testing::LogCapture logs;
  context_.chunk_size = 1000;
  context_.processing_timeout_ms = c.processing_ms;
  const auto image = image_of(2500);
  std::optional<SdkError> error;
  std::optional<bool> reboot;
  auto erased = test::run_task(run_erase_phase(context_, static_cast<std::uint32_t>(image.size())));
  if (!erased) error = erased.error();
  if (!error && c.upto >= Upto::Transfer) {
    auto sent = test::run_task(transfer_firmware_data(context_, image));
    if (!sent) error = sent.error();
  }
  if (!error && c.upto >= Upto::Processing) {
    auto processed = test::run_task(wait_device_processing(context_));
    if (!processed) error = processed.error();
    if (processed) reboot = *processed;
  }
  if (!error && c.upto >= Upto::Reboot) {
    auto back = test::run_task(wait_for_reboot_and_reconnect(context_));
    if (!back) error = back.error();
  }
  // On to the end where the step of the row succeeded.
  std::optional<SdkError> later;
  if (!error && c.upto < Upto::Processing) {
    if (c.upto < Upto::Transfer) {
      auto sent = test::run_task(transfer_firmware_data(context_, image));
      if (!sent) later = sent.error();
    }
    if (!later) {
      auto processed = test::run_task(wait_device_processing(context_));
      if (!processed) later = processed.error();
      if (processed) reboot = *processed;
    }
  }
  if (!error && !later && c.upto < Upto::Reboot) {
    auto back = reboot.value_or(true) ? test::run_task(wait_for_reboot_and_reconnect(context_))
                                      : test::run_task(ensure_device_connection(context_));
    if (!back) later = back.error();
  }
  if (c.end_error.empty()) {
    EXPECT_FALSE(later) << later->message() << "\n" << logs.all();
  } else {
    ASSERT_TRUE(later) << logs.all();
    EXPECT_EQ(later->message(), c.end_error);
  }
  test::run_task(read_firmware_version(context_, true));
  EXPECT_EQ(context_.firmware_version_after, c.after) << logs.all();
  if (c.after) {
    ASSERT_TRUE(context_.device);
    EXPECT_TRUE(context_.device->connection()->backend_is_connected())
        << "the device is left connected";
  }
  if (c.error.empty()) {
    EXPECT_FALSE(error) << error->message() << "\n" << logs.all();
  } else {
    ASSERT_TRUE(error) << logs.all();
    EXPECT_EQ(error->message(), c.error);
  }
  if (c.install_end) {
    EXPECT_EQ(context_.install_end, *c.install_end);
  }
  for (const auto& line : c.logs) EXPECT_TRUE(logs.has(line)) << line << "\n" << logs.all();
  for (const auto& message : c.events) EXPECT_TRUE(has_event(message)) << message;
  if (c.reboot) {
    EXPECT_EQ(reboot, c.reboot);
  }
}

std::vector<DeviceFault> device_faults() {
  const std::string timeout = "Operation timeout - device not responding";
  return {
      // Erase: Ready after the 2 s window without Erasing ever pushed, a Ready inside it, a
      // restart during the erase, a failed erase.
      {{"--upgrade-fault", "no-erasing", "--erase-ms", "2600"},
       Upto::Erase,
       "",
       {"Did not receive Erasing confirmation, assuming erase started",
        "Device ready (erase complete)"},
       {"Device ready"},
       std::nullopt,
       3000,
       "0.13.0"},
      {{"--upgrade-fault", "early-ready"},
       Upto::Erase,
       "",
       {"Device ready (erase complete)"},
       {"Device ready"},
       std::nullopt,
       3000,
       "0.13.0"},
      // A restart halfway through the erase: the device is found again and comes back idle.
      {{"--upgrade-fault", "drop-while-erasing"},
       Upto::Erase,
       "",
       {"Device disconnected during erase: SessionInvalid",
        "Device reset to Idle, treating as ready"},
       {"Reconnecting...", "Waiting for device ready..."},
       std::nullopt,
       3000,
       "0.13.0"},
      {{"--upgrade-fault", "erase-fail:9"},
       Upto::Erase,
       "Internal error: Device preparation failed: Flash erase failed (code=0x0009)",
       {"Device erase failed: Flash erase failed (code=0x0009)"},
       {}},
      // Transfer: a lost request is sent again; a chunk refused three times ends it.
      {{"--upgrade-fault", "drop-chunk:1"},
       Upto::Transfer,
       "",
       {"Chunk transfer timeout after 300ms",
        "Chunk send failed (attempt 1/3): " + timeout + ", retrying"},
       {"Transferring 3/3  (100.0%)"},
       std::nullopt,
       3000,
       "0.13.0"},
      {{"--upgrade-fault", "fail-chunk:1"},
       Upto::Transfer,
       timeout,
       {"Chunk send failed (attempt 2/3): " + timeout + ", retrying",
        "Chunk send failed after 3 attempts: " + timeout},
       {"Transferring 1/3  (33.0%)"}},
      // Processing.
      {{"--upgrade-fault", "fail:12"},
       Upto::Processing,
       "Internal error: Device upgrade failed: Slave upgrade failed (joint/tactile node failure) "
       "(code=0x000C)",
       {"Device upgrade failed: Slave upgrade failed (joint/tactile node failure) (code=0x000C)"},
       {}},
      {{"--upgrade-fault", "no-reboot"},
       Upto::Processing,
       "",
       {"Device upgrade completed without reboot (all targets version-matched)"},
       {},
       false,
       3000,
       "0.13.0",
       "",
       InstallEnd::Reported},
      {{"--upgrade-fault", "idle-forever"},
       Upto::Processing,
       "Internal error: Device did not start the upgrade: upgrade_status stayed Idle for 3s after "
       "the firmware "
       "was transferred",
       {},
       {}},
      {{"--upgrade-fault", "silent-after-transfer"},
       Upto::Processing,
       "",
       {"GET poll failed (3/3)",
        "Device unreachable after 3 consecutive failures, assuming reboot"},
       {"Device disconnected, waiting for reboot..."},
       true,
       9000,
       std::nullopt,
       // It stays silent: the reboot wait that follows gives up.
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP "
       "configuration 3) Firewall settings",
       InstallEnd::LinkLost},
      // Reboot: a device that never comes back.
      {{"--reboot-to", "never"},
       Upto::Reboot,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP "
       "configuration 3) Firewall settings",
       {"Scanning for device to come back online..."},
       {"Scanning devices..."},
       std::nullopt,
       3000,
       std::nullopt},
  };
}

INSTANTIATE_TEST_SUITE_P(, UpgradeSimFault, ::testing::ValuesIn(device_faults()),
                         [](const ::testing::TestParamInfo<DeviceFault>& info) {
                           std::string joined;
                           for (const std::string& a : info.param.args) joined += a + " ";
                           return test::param_name(joined);
                         });

}  // namespace
}  // namespace ovix::sdk
