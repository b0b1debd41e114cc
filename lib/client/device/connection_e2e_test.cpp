#include "client/device/connection.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "support/sim/launch.hpp"

namespace ovix::client {
namespace {

using test::start_sim;

TEST(ProtocolConnectionE2E, ConnectsGetsAndDisconnects) {
  auto sim = start_sim("glove", {"--trace"});
  ASSERT_FALSE(sim.address.empty());
  auto c = ProtocolConnection::connect_address(sim.address);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE((*c)->info());
  EXPECT_EQ((*c)->info()->serial_number, "SIM-GLOVE-0001");
  EXPECT_TRUE((*c)->protocol_is_connected());
  auto h = (*c)->clone_connection_handles();
  auto v = h.protocol_get(0, 1);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2, 0}));
  auto closing = (*c)->prepare_close();
  EXPECT_TRUE(closing.disconnect());
}

}  // namespace
}  // namespace ovix::client
