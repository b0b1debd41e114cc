// The device client against a simulated device told to answer wrongly: wrong reply types,
// refusals with a given status at each step of the connect and afterwards, and a HELLO whose
// first reply was lost.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/manager/registry.hpp"
#include "client/testing/fast_options.hpp"
#include "client/testing/log_capture.hpp"
#include "support/sim/launch.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using test::start_sim;

using testing::fast_options;

TEST(ClientFaultsE2E, ConnectStepsRefusedOrAnsweredWithTheWrongType) {
  struct Row {
    std::vector<std::string> fault;
    std::string error;
    bool disconnect_sent;  // the device had granted a session
  };
  const Row rows[] = {
      {{"--wrong-reply-type", "0x00"},
       "Protocol error: Unexpected response type: expected 1, got 3",
       false},
      {{"--reply-status", "0x02:19"},
       "Protocol error: Device returned error: Session already exists (0x0013)",
       false},
      {{"--reply-status", "0x02:20"},
       "Protocol error: Device returned error: Too many streams (0x0014)",
       false},
      {{"--wrong-reply-type", "0x02"},
       "Protocol error: Unexpected response type: expected 3, got 5",
       false},
      {{"--reply-status", "0x08:4"},
       "Protocol error: Device returned error: Access denied (0x0004)",
       true},
      {{"--reply-status", "0x0A:12"},
       "Protocol error: Device returned error: Device busy (0x000C)",
       true},
      {{"--wrong-reply-type", "0x08"},
       "Protocol error: Unexpected response type: expected 9, got 11",
       true},
      // The first time synchronisation fails after the session was granted.
      {{"--reply-status", "0x0C:4"},
       "Protocol error: Device returned error: Access denied (0x0004)",
       true},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"--trace"};
    args.insert(args.end(), row.fault.begin(), row.fault.end());
    auto sim = start_sim("glove", args);
    ASSERT_FALSE(sim.address.empty());
    DeviceRegistry registry;
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    ASSERT_FALSE(m) << row.fault[1];
    EXPECT_EQ(m.error().message(), row.error) << row.fault[1];
    EXPECT_TRUE(registry.list_aliases().empty());
    EXPECT_EQ(sim.wait_for(R"("rx":"0x06")", row.disconnect_sent ? 2s : 300ms), row.disconnect_sent)
        << row.fault[1];
  }
}

TEST(ClientFaultsE2E, AnAliasConflictRefusesTheSecondDeviceAndEndsItsSession) {
  auto first = start_sim("glove");
  auto second = start_sim("glove", {"--trace", "--sn", "SIM-GLOVE-0002"});
  ASSERT_FALSE(first.address.empty());
  ASSERT_FALSE(second.address.empty());
  DeviceRegistry registry;
  auto kept = registry.connect_by_address("glove", first.address, fast_options());
  ASSERT_TRUE(kept) << kept.error().message();
  auto refused = registry.connect_by_address("glove", second.address, fast_options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Protocol error: Alias 'glove' already in use by a connected device");
  EXPECT_TRUE(second.wait_for(R"("rx":"0x06")", 2s)) << "no DISCONNECT for the refused device";
  EXPECT_EQ(registry.find("glove"), *kept);
  EXPECT_TRUE((*kept)->backend_is_connected());
  EXPECT_TRUE(registry.disconnect_device("glove", 0));
}

/// How many node-type page requests (0x08) the simulator's trace shows, read until it is quiet.
int node_type_requests(test::SimDevice& sim) {
  int n = 0;
  while (auto line = sim.read_line(300ms)) n += line->find(R"("rx":"0x08")") != std::string::npos;
  return n;
}

TEST(ClientFaultsE2E, CapabilityPaging) {
  struct Row {
    std::vector<std::string> fault;
    std::optional<std::string> error;  // none: the connect succeeds
    int requests;                      // node-type pages asked for
  };
  const Row rows[] = {
      {{"--page-total", "0"}, std::nullopt, 1},
      {{"--page-total", "1"}, std::nullopt, 1},
      {{"--page-total", "254"}, std::nullopt, 254},
      // Index 254 of 255 is the last page.
      {{"--page-total", "255"}, std::nullopt, 255},
      // A page that is not the one asked for ends the negotiation.
      {{"--page-index-skew", "1"}, "Protocol error: Payload deserialize error", 1},
      {{"--short-capability-reply"}, "Protocol error: Payload deserialize error", 1},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"--trace"};
    args.insert(args.end(), row.fault.begin(), row.fault.end());
    auto sim = start_sim("glove", args);
    ASSERT_FALSE(sim.address.empty());
    DeviceRegistry registry;
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    const std::string name = row.fault[0] + (row.fault.size() > 1 ? " " + row.fault[1] : "");
    if (row.error) {
      ASSERT_FALSE(m) << name;
      EXPECT_EQ(m.error().message(), *row.error) << name;
    } else {
      ASSERT_TRUE(m) << name << ": " << m.error().message();
    }
    EXPECT_EQ(node_type_requests(sim), row.requests) << name;
    if (m) {
      EXPECT_TRUE(registry.disconnect_device("glove", 0));
    }
  }
}

/// A request the simulator's trace showed: its type, sequence number and flags.
struct TracedRequest {
  std::string type;
  std::uint32_t seq = 0;
  int flags = 0;
};

/// The requests of `type` ("0x02") in the simulator's trace, read until it is quiet.
std::vector<TracedRequest> traced(test::SimDevice& sim, const std::string& type) {
  std::vector<TracedRequest> out;
  const std::regex line_of(R"re("rx":"(0x[0-9A-F]{2})","seq":(\d+),"flags":(\d+))re");
  while (auto line = sim.read_line(300ms)) {
    std::smatch m;
    if (std::regex_search(*line, m, line_of) && m[1] == type) {
      out.push_back({m[1], static_cast<std::uint32_t>(std::stoul(m[2])), std::stoi(m[3])});
    }
  }
  return out;
}

TEST(ClientFaultsE2E, AConnectStepWhoseRequestIsNotRetransmittedIsSentAnewWhenItsReplyIsLost) {
  for (const char* type : {"0x00", "0x0C", "0x0E"}) {  // DISCOVER, TIME_SYNC, TIME_SET
    auto sim = start_sim("glove", {"--trace", "--drop-first-reply", type});
    ASSERT_FALSE(sim.address.empty());
    DeviceRegistry registry;
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    ASSERT_TRUE(m) << type << ": " << m.error().message();
    EXPECT_TRUE(registry.disconnect_device("glove", 0));
    const auto sent = traced(sim, type);
    ASSERT_EQ(sent.size(), 2u) << type;
    // A new exchange: the next sequence number, not the retransmission flag.
    EXPECT_GT(sent[1].seq, sent[0].seq) << type;
    EXPECT_EQ(sent[0].flags & core::kFlagRetransmit, 0) << type;
    EXPECT_EQ(sent[1].flags & core::kFlagRetransmit, 0) << type;
  }
}

TEST(ClientFaultsE2E, AHelloWhoseGrantWasLostIsSentAnewOnceTheDeviceLetsTheSessionGo) {
  struct Row {
    std::vector<std::string> lost;  // HELLO replies the device does not send
    bool connects;
    std::size_t hellos;  // first sends, retransmissions and the new HELLO's
    std::size_t holds;   // the device's holds of a lost session waited out
  };
  const Row rows[] = {
      // The grant is lost and its retransmission refused: a new HELLO after the device's hold.
      {{"--drop-reply", "0x02:1"}, true, 3, 1},
      // The new HELLO's grant is lost too: another one after another hold.
      {{"--drop-reply", "0x02:1", "--drop-reply", "0x02:3"}, true, 5, 2},
      // Every new HELLO's grant is lost: the connect ends as a connection time-out, once the
      // device has let the last lost session go, so that the next connect finds it free.
      {{"--drop-reply", "0x02:1", "--drop-reply", "0x02:3", "--drop-reply", "0x02:5"}, false, 6, 3},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    std::vector<std::string> args{"--trace"};
    args.insert(args.end(), row.lost.begin(), row.lost.end());
    auto sim = start_sim("glove", args);
    ASSERT_FALSE(sim.address.empty());
    DeviceRegistry registry;
    const auto start = std::chrono::steady_clock::now();
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(
        log.has("HELLO retransmission rejected with SessionAlreadyExists; the first "
                "HELLO_RESP was lost, reporting connection timeout"))
        << row.connects;
    // The device holds a session for the heartbeat interval times the count the HELLO gave.
    EXPECT_GE(elapsed, row.holds * 3s) << row.connects;
    if (row.connects) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_TRUE(registry.disconnect_device("glove", 0));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), ClientError::Kind::ConnectionTimeout);
    }
    const auto hellos = traced(sim, "0x02");
    ASSERT_EQ(hellos.size(), row.hellos) << row.connects;
    // The first, its refused retransmission, then the new HELLO.
    EXPECT_EQ(hellos[1].flags & core::kFlagRetransmit, core::kFlagRetransmit) << row.connects;
    EXPECT_EQ(hellos[2].flags & core::kFlagRetransmit, 0) << row.connects;
    EXPECT_GT(hellos[2].seq, hellos[0].seq) << row.connects;
    if (!row.connects) {
      // No session of the failed connect is left on the device: the next one is granted.
      auto next = registry.connect_by_address("glove", sim.address, fast_options());
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_TRUE(registry.disconnect_device("glove", 0));
    }
  }
}

TEST(ClientFaultsE2E, ASessionItsHeartbeatsGaveUpOnIsClosedOnTheDevice) {
  // The answers to the first heartbeats are lost (the first one's task is replaced when the
  // registry installs its notifier; three more follow): the device has had each heartbeat, so
  // it still holds the session, while the client counts three failures in a row and ends it.
  // The device is told, so that a connect right after is granted instead of refused with
  // "Session already exists" until the device's own time-out.
  auto sim = start_sim("glove", {"--trace", "--drop-reply", "0x04:1", "--drop-reply", "0x04:2",
                                 "--drop-reply", "0x04:3", "--drop-reply", "0x04:4"});
  ASSERT_FALSE(sim.address.empty());
  testing::LogCapture log;
  DeviceRegistry registry;
  auto first = registry.connect_by_address("glove", sim.address, fast_options());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(sim.wait_for(R"("rx":"0x06")", 8s)) << "the device was not told";
  EXPECT_TRUE(log.has("Heartbeat timeout: 3 consecutive failures, disconnecting device"));
  auto next = registry.connect_by_address("glove_again", sim.address, fast_options());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(registry.disconnect_device("glove_again", 0));
  EXPECT_TRUE(registry.disconnect_device("glove", 0));
}

TEST(ClientFaultsE2E, RequestsAfterTheConnect) {
  struct Row {
    std::vector<std::string> fault;
    std::string get_error;
  };
  const Row rows[] = {
      {{"--reply-status", "0x20:12"},
       "Protocol error: Device returned error: Device busy (0x000C)"},
      {{"--wrong-reply-type", "0x20"},
       "Protocol error: Unexpected response type: expected 33, got 35"},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    auto sim = start_sim("glove", row.fault);
    DeviceRegistry registry;
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    // The connect-time prefetch fails, is logged and does not fail the connect.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(log.has("hardware capability unavailable at connect, will retry on first use: " +
                        row.get_error));
    EXPECT_TRUE(log.has("rate capabilities unavailable at connect, will retry on first use: " +
                        row.get_error));
    auto v = (*m)->get_resource_raw("led/brightness");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), row.get_error);
    // Nothing was stored, so the next call asks again.
    auto hw = (*m)->hardware_info();
    ASSERT_FALSE(hw);
    EXPECT_EQ(hw.error().message(), row.get_error);
    // SET is not affected.
    EXPECT_TRUE((*m)->set_resource_raw("led/brightness", std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(registry.disconnect_device("glove", 0));
  }
}

TEST(ClientFaultsE2E, StreamRateRefusals) {
  struct Row {
    std::uint16_t status;
    std::string error;
  };
  const Row rows[] = {
      {9, "Stream not found"},
      {3, "Operation not supported by backend: the device cannot change the rate of this stream"},
      {12, "Protocol error: Device returned error: Device busy (0x000C)"},
  };
  for (const Row& row : rows) {
    auto sim = start_sim("glove", {"--reply-status", "0x22:" + std::to_string(row.status)});
    DeviceRegistry registry;
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    ASSERT_TRUE(m) << m.error().message();
    auto granted = (*m)->set_stream_rate("glove/imu", 50);
    ASSERT_FALSE(granted) << row.status;
    EXPECT_EQ(granted.error().message(), row.error);
    EXPECT_TRUE(registry.disconnect_device("glove", 0));
  }
}

TEST(ClientFaultsE2E, RateRequestsMustFitSixtyFourBytes) {
  auto sim = start_sim("glove", {"--trace"});
  DeviceRegistry registry;
  auto m = registry.connect_by_address("glove", sim.address, fast_options());
  ASSERT_TRUE(m) << m.error().message();
  struct Row {
    std::size_t path_length;
    std::uint16_t hz;
    bool fits;  // length byte + path + rate varint <= 64
  };
  const Row rows[] = {{62, 50, true}, {63, 50, false}, {61, 500, true}, {62, 500, false}};
  for (const Row& row : rows) {
    const std::string path(row.path_length, 'p');
    auto granted = (*m)->set_stream_rate(path, row.hz);
    ASSERT_FALSE(granted);
    // A request that fits reaches the device, which streams no such path.
    EXPECT_EQ(granted.error().message(),
              row.fits ? "Stream not found" : "Protocol error: Payload serialize error")
        << row.path_length << " " << row.hz;
  }
  EXPECT_TRUE(registry.disconnect_device("glove", 0));
}

}  // namespace
}  // namespace ovix::client
