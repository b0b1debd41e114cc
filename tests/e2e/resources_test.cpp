// `ovix resources` as a user runs it, against ovix-sim on a free loopback port.
#include "param_e2e.hpp"
#include "support/bytes.hpp"

namespace ovix::test {
namespace {

/// The table line of `path` from its first cell's border on, without the padding after the
/// path ("│ gain ┆ ✓   ┆     │" for "│ gain    ┆ ✓   ┆     │"); empty when no line has it.
std::string row_of(const std::string& table, const std::string& path) {
  const std::size_t at = table.find("│ " + path + " ");
  if (at == std::string::npos) return {};
  const std::size_t end = table.find('\n', at);
  std::string line = table.substr(at, end - at);
  const std::size_t cells = line.find("┆");
  return "│ " + path + " " + line.substr(cells);
}

class ResourcesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_hand();
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  SimDevice sim_;
};

TEST_F(ResourcesCommand, TablesOfParametersAndTopics) {
  const RunResult json = run_ovix(at(sim_, {"--jsonl", "resources"}));
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const std::size_t params = occurrences(json.out, "\"can_get\":");
  const std::size_t topics = occurrences(json.out, "\"can_sub\":");

  const RunResult r = run_ovix(at(sim_, {"resources"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string head = "device " + std::string(kParamHandSn) + " — " + std::to_string(params) +
                           " param(s), " + std::to_string(topics) + " topic(s)\n\nParams:\n┌";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  const std::size_t topics_at = r.out.find("\n\nTopics:\n┌");
  ASSERT_NE(topics_at, std::string::npos) << r.out;
  const std::string param_table = r.out.substr(0, topics_at);
  const std::string topic_table = r.out.substr(topics_at);
  // Rows in the device's order, the virtual topics after the device's own; marks as "✓".
  for (const std::string& row : {std::string("│ Param (path)"), std::string("│ hw_version "),
                                 std::string("│ handedness "), std::string("│ led/brightness ")}) {
    EXPECT_NE(param_table.find(row), std::string::npos) << row << "\n" << r.out;
  }
  EXPECT_LT(param_table.find("│ hw_version "), param_table.find("│ led/brightness "));
  EXPECT_EQ(row_of(param_table, "rate/request"), "│ rate/request ┆     ┆ ✓   │") << r.out;
  EXPECT_EQ(row_of(param_table, "led/brightness"), "│ led/brightness ┆ ✓   ┆ ✓   │") << r.out;
  EXPECT_NE(topic_table.find("│ Topic (path)"), std::string::npos);
  EXPECT_EQ(row_of(topic_table, "realtime_stream"), "│ realtime_stream ┆ ✓   ┆     │") << r.out;
  EXPECT_EQ(row_of(topic_table, "hand/joint_command"), "│ hand/joint_command ┆     ┆ ✓   │");
  EXPECT_LT(topic_table.find("│ realtime_stream "), topic_table.find("│ joint_states "));
  // Internal resources are not listed; an action-only resource is in neither table.
  EXPECT_EQ(r.out.find("debug/internal"), std::string::npos);
  EXPECT_EQ(r.out.find("action/echo"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("┘\n")) << r.out;
}

TEST_F(ResourcesCommand, TheReportDocument) {
  const RunResult r = run_ovix(at(sim_, {"--jsonl", "resources"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with(std::string(R"({"sn":")") + kParamHandSn +
                        R"(","params":[{"path":"hw_version","can_get":true,"can_set":false},)"))
      << r.out;
  EXPECT_NE(r.out.find(R"({"path":"joint_states","can_sub":true,"can_pub":false})"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("is_virtual"), std::string::npos);
  EXPECT_EQ(occurrences(r.out, "\n"), 1u);
  EXPECT_TRUE(r.out.ends_with("]}\n"));
}

}  // namespace
}  // namespace ovix::test
