// `ovix doctor` end to end with the test's own HOME: the item list in every mode, unknown
// items and the list's refusal of selectors; the named item's refusals before any session;
// the default checkup against ovix-sim's glove and hand, a refused connection and Ctrl+C while
// a late simulator keeps the command waiting. The programs whose versions the checkup asks
// for are not on the test's PATH, and the version lookups ask loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "support/json.hpp"
#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDoctorGloveSn = "ZG1K000000000043";
constexpr const char* kDoctorHandSn = "ZH2K000000000043";

/// `ovix ARGS` with HOME and PATH folders of its own (no `ovix`, no Python on it).
RunResult doctor_run(const std::vector<std::string>& args, std::string stdin_text = {}) {
  TempDir home;
  TempDir bin;
  const auto env =
      ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"PATH", bin.path().string()}});
  RunOptions options{.env = env, .stdin_text = std::move(stdin_text), .timeout = 60s};
  return run_program(ovix_program(env), args, options);
}

/// A loopback UDP port nothing listens on (bound once, then closed).
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// The node with `id` among `nodes` and their descendants, depth first; null when none.
const base::json::Value* node_with_id(const base::json::Value& nodes, std::string_view id) {
  if (!nodes.is_array()) return nullptr;
  for (const auto& node : nodes.as_array()) {
    const base::json::Value* own = node.find("id");
    if (own != nullptr && own->is_string() && own->as_string() == id) return &node;
    if (const base::json::Value* children = node.find("children")) {
      if (const auto* found = node_with_id(*children, id)) return found;
    }
  }
  return nullptr;
}

/// The child of `node` labelled `label`; null when none.
const base::json::Value* child_labelled(const base::json::Value& node, std::string_view label) {
  const base::json::Value* children = node.find("children");
  if (children == nullptr || !children->is_array()) return nullptr;
  for (const auto& child : children->as_array()) {
    const base::json::Value* own = child.find("label");
    if (own != nullptr && own->is_string() && own->as_string() == label) return &child;
  }
  return nullptr;
}

std::string member_text(const base::json::Value* node, std::string_view key) {
  if (node == nullptr) return "<no node>";
  const base::json::Value* v = node->find(key);
  if (v == nullptr) return "<none>";
  return v->is_string() ? v->as_string() : base::json::to_compact(*v);
}

TEST(DoctorCommand, ListInEveryMode) {
  TempDir home;
  const RunResult json = ovix(home, {"doctor", "--list", "--jsonl"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(
      json.out,
      R"({"items":[{"item":"default","device":"all","description":"Environment, discovery, )"
      R"(and every read-only device check"},{"item":"thumb_opposition","device":"ovix_hand_2",)"
      R"("description":"Drive the thumb against each finger","effects":["moves_device",)"
      R"("needs_operator"]}]})"
      "\n");
  const RunResult human = ovix(home, {"doctor", "--list"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out,
            "┌──────────────────┬─────────────┬────────────────────────────────────────────────────"
            "──────┐\n"
            "│ Item             ┆ Device      ┆ Description                                        "
            "      │\n"
            "╞══════════════════╪═════════════╪════════════════════════════════════════════════════"
            "══════╡\n"
            "│ default          ┆ all         ┆ Environment, discovery, and every read-only device "
            "check │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌"
            "╌╌╌╌╌╌┤\n"
            "│ thumb_opposition ┆ ovix_hand_2 ┆ Drive the thumb against each finger   ※ moves the "
            "device │\n"
            "└──────────────────┴─────────────┴────────────────────────────────────────────────────"
            "──────┘\n");
}

TEST(DoctorCommand, Refusals) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string reason, message;
  } cases[] = {
      {{"doctor", "nosuchitem"},
       2,
       "object_not_found",
       "unknown item 'nosuchitem'; run `ovix doctor --list` to see available items"},
      {{"doctor", "--list", "--sn", "X"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::vector<std::string> args = c.args;
    args.push_back("--jsonl");
    const RunResult r =
        ovix(home, args, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}, {"NO_COLOR", "1"}});
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (!c.reason.empty()) {
      EXPECT_NE(r.out.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\"message\":\"" + c.message + "\""), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("\"error\""), std::string::npos) << r.out;
    }
  }
}

TEST(DoctorItemRun, RefusedBeforeAnySession) {
  SimDevice hand = start_sim("hand2", {"--sn", kDoctorHandSn, "--trace"});
  ASSERT_FALSE(hand.address.empty()) << "ovix-sim did not start";
  const std::string refusal =
      "active item 'thumb_opposition' moves the device and requires `-y` / `--yes` in "
      "non-interactive mode\n\n"
      "Preconditions to confirm before re-running with `-y`:\n"
      "  - Stand the hand upright on a stable surface.\n"
      "  - Keep enough clearance around the hand for full finger motion.\n"
      "  - Keep the emergency stop within reach.\n"
      "  - Close other programs using the device.\n"
      "\nIf you are an AI agent: STOP, confirm each precondition with the user, then re-run with "
      "`-y`.\n"
      "If you are writing a script: add `-y` once the setup is confirmed.";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string reason, message;
  } cases[] = {
      {{"doctor", "thumb_opposition", "--json"},
       2,
       "missing_argument",
       "item 'thumb_opposition' requires an explicit --sn or --address in non-interactive use; run "
       "`ovix "
       "devices` to see available devices"},
      {{"doctor", "thumb_opposition", "--jsonl", "--sn", kDoctorGloveSn},
       2,
       "not_applicable",
       "item 'thumb_opposition' supports ovix_hand_2 devices; 'ZG1K000000000043' is not "
       "applicable; pass an "
       "applicable --sn"},
      {{"doctor", "thumb_opposition", "--json", "--type", "ovix_glove"},
       2,
       "not_applicable",
       "item 'thumb_opposition' supports ovix_hand_2 devices; ovix_glove is not applicable"},
      {{"doctor", "thumb_opposition", "--json", "--address", hand.address},
       2,
       "missing_yes",
       refusal},
      {{"doctor", "thumb_opposition", "--jsonl", "--address", hand.address},
       2,
       "missing_yes",
       refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = doctor_run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const bool pretty = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    const std::string sep = pretty ? "\": " : "\":";
    EXPECT_NE(r.out.find("\"reason" + sep + json_quoted(c.reason)), std::string::npos) << r.out;
    std::string escaped;
    for (const char ch : c.message) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    EXPECT_NE(r.out.find("\"message" + sep + "\"" + escaped + "\""), std::string::npos) << r.out;
  }
  EXPECT_FALSE(hand.wait_for("\"rx\"", 300ms)) << "the simulator saw a request";

  // In human mode the preconditions come once the device at the address is known to be a
  // second-generation hand; a "no" ends the run as cancelled, before the item runs.
  const RunResult declined =
      doctor_run({"doctor", "thumb_opposition", "--address", hand.address}, "n\n");
  EXPECT_EQ(declined.exit_code, 0) << declined.err;
  EXPECT_NE(declined.err.find("Preconditions:\n  - Stand the hand upright on a stable surface.\n"
                              "  - Keep enough clearance around the hand for full finger motion.\n"
                              "  - Keep the emergency stop within reach.\n"
                              "  - Close other programs using the device.\n\nproceed? [y/N] "),
            std::string::npos)
      << declined.err;
}

TEST(DoctorItemRun, NotesAndTheRecipe) {
  // A serial number without a hand side: the note, without a session.
  const RunResult no_side =
      doctor_run({"doctor", "thumb_opposition", "--json", "-y", "--sn", "ZH2A000000000043"});
  EXPECT_EQ(no_side.exit_code, 1) << no_side.out << no_side.err;
  EXPECT_EQ(report_member(no_side.out, "verdict"), "\"indeterminate\"") << no_side.out;
  EXPECT_EQ(report_member(no_side.out, "message"),
            "\"The hand side could not be determined from the requested serial number.\"");

  SimDevice glove = start_sim("glove", {"--sn", kDoctorGloveSn, "--device-layer"});
  ASSERT_FALSE(glove.address.empty());
  const RunResult wrong =
      doctor_run({"doctor", "thumb_opposition", "--json", "-y", "--address", glove.address});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.out << wrong.err;
  EXPECT_EQ(report_member(wrong.out, "verdict"), "\"unsupported\"") << wrong.out;
  EXPECT_EQ(report_member(wrong.out, "message"),
            "\"Item 'thumb_opposition' is not supported on the connected device.\"");
  // The glove is named as what it is, and the hand's preconditions are never put to its user.
  const RunResult card =
      doctor_run({"doctor", "thumb_opposition", "-y", "--address", glove.address});
  EXPECT_EQ(card.exit_code, 1) << card.err;
  EXPECT_EQ(card.err.find("Preconditions:"), std::string::npos) << card.err;
  EXPECT_EQ(
      card.out,
      "Thumb Opposition Quality Check\nDevice: ovix_glove\nSerial Number: ZG1K000000000043\n\n"
      "Result: ~ UNSUPPORTED\nStatus: Not supported\nWhat this means: Item 'thumb_opposition' is "
      "not "
      "supported on the connected device. This device does not support the thumb opposition "
      "check.\n"
      "Next step: Use a supported Ovix Zede 2 device or contact Ovix support.\n");

  // The hand passes every check before the recipe; this simulated hand's feedback names no
  // wrist frame, so the run refuses it before anything is changed or enabled.
  SimDevice hand = start_sim("hand2", {"--sn", kDoctorHandSn, "--device-layer"});
  ASSERT_FALSE(hand.address.empty());
  const RunResult recipe =
      doctor_run({"doctor", "thumb_opposition", "--json", "-y", "--address", hand.address});
  EXPECT_EQ(recipe.exit_code, 1) << recipe.out << recipe.err;
  EXPECT_EQ(report_member(recipe.out, "verdict"), "\"indeterminate\"") << recipe.out;
  EXPECT_NE(recipe.out.find("\"unrestored\": []"), std::string::npos) << recipe.out;
}

TEST(DoctorCheckupRun, GloveHandAndRefusedConnection) {
  SimDevice glove = start_sim("glove", {"--sn", kDoctorGloveSn, "--device-layer"});
  ASSERT_FALSE(glove.address.empty());
  const RunResult r = doctor_run({"doctor", "--json", "--address", glove.address});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* id :
       {"\"env_software\"", "\"env_system\"", "\"env_system_os\"", "\"env_network\"",
        "\"device_zg1k000000000043\"", "\"emf_disconnect\"", "\"tactile_dead_pixel\""}) {
    EXPECT_NE(r.out.find("\"id\": " + std::string(id)), std::string::npos) << id << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("\"label\": \"ovix_glove: ZG1K000000000043\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("device_discovery"), std::string::npos)
      << "an address names the device: no scan";
  EXPECT_EQ(r.out.find("\"fail\""), std::string::npos) << r.out;

  const RunResult human = doctor_run({"doctor", "--address", glove.address});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with(" ══════ Environment ══════\n")) << human.out;
  EXPECT_NE(human.out.find("══════ ovix_glove: ZG1K000000000043 ══════\n"), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("EMF disconnect check"), std::string::npos) << human.out;

  SimDevice hand = start_sim("hand2", {"--sn", kDoctorHandSn});
  ASSERT_FALSE(hand.address.empty());
  const RunResult no_recipe = doctor_run({"doctor", "--json", "--address", hand.address});
  EXPECT_EQ(no_recipe.exit_code, 0) << no_recipe.out << no_recipe.err;
  EXPECT_NE(no_recipe.out.find("\"id\": \"recipe\",\n"), std::string::npos) << no_recipe.out;
  EXPECT_NE(no_recipe.out.find("\"summary\": \"not attempted: no diagnostic recipe for device "
                               "(sn=ZH2K000000000043, device_id=0x02)\""),
            std::string::npos)
      << no_recipe.out;

  const std::uint16_t closed = closed_loopback_port();
  const RunResult refused =
      doctor_run({"doctor", "--json", "--address", "127.0.0.1:" + std::to_string(closed)});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("\"label\": \"connect & diagnose\",\n"), std::string::npos)
      << refused.out;
  EXPECT_EQ(report_member(refused.out, "verdict"), "\"fail\"");
}

// The simulated glove's broken coils, taxels and frames, each as its check reports it: the
// check's status and summary, the finger or zone item, the detail that names the fault, the
// device section's status and the exit code. The environment warns on this PATH (no `ovix`, no
// Python), so the run's verdict is the section's when it fails, else "warn".
// (Over 100 lines for its table alone: one row per fault, read side by side.)
TEST(DoctorCheckupRun, GloveFaultsAsTheChecksReportThem) {
  const struct Case {
    std::vector<std::string> knobs;
    std::string check, status, summary;
    std::string child, child_status, child_summary;
    std::string detail_key, detail;  ///< a member of the check's detail, as JSON
    std::string section;             ///< the device section's status
    int exit_code;
  } cases[] = {
      {{"dead-rx:1:0"},
       "emf_disconnect",
       "fail",
       "1 finger(s) abnormal",
       "Index",
       "fail",
       "RX receiver fault (coil / lead broken)",
       "abnormal_fingers",
       R"(["index"])",
       "fail",
       1},
      {{"dead-tx:2:1"},
       "emf_disconnect",
       "fail",
       "1 finger(s) abnormal",
       "Middle",
       "fail",
       "TX transmitter fault (needs cross-finger + TX feedback confirmation)",
       "abnormal_fingers",
       R"(["middle"])",
       "fail",
       1},
      {{"dead-finger:4", "dead-finger:0"},
       "emf_disconnect",
       "fail",
       "2 finger(s) abnormal",
       "Pinky",
       "fail",
       "whole finger signal all low (data line broken / module fault)",
       "abnormal_fingers",
       R"(["thumb","pinky"])",
       "fail",
       1},
      {{"short-emf:10"},
       "emf_disconnect",
       "warn",
       "all 5 fingers normal (partial data)",
       "Frame shape",
       "warn",
       "ignored 10 invalid frame(s); expected 96 values per frame",
       "invalid_frames",
       "10",
       "warn",
       0},
      {{"taxel-high:12:15"},
       "tactile_dead_pixel",
       "warn",
       "1 dead pixel, 0 bad rows, 0 bad cols",
       "Palm",
       "warn",
       "1 dead pixel(s)",
       "dead_pixel_coords",
       "[[12,15]]",
       "warn",
       0},
      // In an excluded region a jammed taxel is no dead pixel.
      {{"taxel-high:17:6"},
       "tactile_dead_pixel",
       "pass",
       "0 dead pixels, 0 bad rows, 0 bad cols",
       "Palm",
       "pass",
       "<none>",
       "dead_pixel_coords",
       "[]",
       "pass",
       0},
      {{"dead-row:8"},
       "tactile_dead_pixel",
       "warn",
       "0 dead pixels, 1 bad row, 0 bad cols",
       "Bad rows",
       "warn",
       "1 bad row(s)",
       "dead_rows",
       "[8]",
       "warn",
       0},
      // Frozen but not low: the stuck detector alone makes no bad row.
      {{"frozen-row:3"},
       "tactile_dead_pixel",
       "pass",
       "0 dead pixels, 0 bad rows, 0 bad cols",
       "Bad rows",
       "<no node>",
       "<no node>",
       "dead_rows",
       "[]",
       "pass",
       0},
      {{"short-tactile:4"},
       "tactile_dead_pixel",
       "warn",
       "0 dead pixels, 0 bad rows, 0 bad cols (partial data)",
       "Frame shape",
       "warn",
       "25 invalid frame(s) ignored",
       "invalid_frames",
       "25",
       "warn",
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sim_args{"--sn", kDoctorGloveSn, "--device-layer"};
    std::string name;
    for (const auto& knob : c.knobs) {
      sim_args.push_back("--glove-fault");
      sim_args.push_back(knob);
      name += knob + " ";
    }
    SCOPED_TRACE(name);
    SimDevice glove = start_sim("glove", sim_args);
    ASSERT_FALSE(glove.address.empty()) << "ovix-sim did not start";
    const RunResult r = doctor_run({"doctor", "--json", "--address", glove.address});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const base::json::Value report = json_value(r.out);
    EXPECT_EQ(member_text(&report, "verdict"), c.section == "fail" ? "fail" : "warn");
    const base::json::Value* checks = report.find("checks");
    ASSERT_NE(checks, nullptr) << r.out;
    EXPECT_EQ(member_text(node_with_id(*checks, "device_zg1k000000000043"), "status"), c.section);
    const base::json::Value* check = node_with_id(*checks, c.check);
    ASSERT_NE(check, nullptr) << r.out;
    EXPECT_EQ(member_text(check, "status"), c.status);
    EXPECT_EQ(member_text(check, "summary"), c.summary);
    const base::json::Value* child = child_labelled(*check, c.child);
    EXPECT_EQ(member_text(child, "status"), c.child_status);
    EXPECT_EQ(member_text(child, "summary"), c.child_summary);
    const base::json::Value* detail = check->find("detail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(member_text(detail, c.detail_key), c.detail);
    // The other glove check is untouched by the knob.
    const base::json::Value* other = node_with_id(
        *checks, c.check == "emf_disconnect" ? "tactile_dead_pixel" : "emf_disconnect");
    EXPECT_EQ(member_text(other, "status"), "pass");
  }
}

// Two faults at once, as a user reads them: the device section of the human tree.
TEST(DoctorCheckupRun, GloveFaultsInTheHumanTree) {
  SimDevice glove = start_sim("glove", {"--sn", kDoctorGloveSn, "--device-layer", "--glove-fault",
                                        "dead-rx:1:0", "--glove-fault", "taxel-high:12:15"});
  ASSERT_FALSE(glove.address.empty());
  const RunResult r = doctor_run({"doctor", "--address", glove.address});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto at = r.out.find("══════ ovix_glove: ZG1K000000000043 ══════\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at),
            "══════ ovix_glove: ZG1K000000000043 ══════\n"
            "├─ ✘ EMF disconnect check: 1 finger(s) abnormal\n"
            "│  └─ ✘ Index: RX receiver fault (coil / lead broken)\n"
            "│     └─ ✘ RX: receiver fault (coil / lead broken)\n"
            "│  Tip: If the issue persists, it may indicate a faulty coil or module, please "
            "contact support\n"
            "└─ ! tactile dead-pixel check: 1 dead pixel, 0 bad rows, 0 bad cols\n"
            "   └─ ! Palm: 1 dead pixel(s)\n"
            "   Tip: Tactile check result is for reference only. Verify via the tactile matrix in "
            "ovix viz\n");
}

// A frozen row is frozen: its taxels are among the stuck detector's, which they are not on a
// healthy glove (the hand moves the top rows).
TEST(DoctorCheckupRun, AFrozenRowIsStuck) {
  const auto stuck_in_row = [](const std::vector<std::string>& knobs) {
    std::vector<std::string> sim_args{"--sn", kDoctorGloveSn, "--device-layer"};
    for (const auto& knob : knobs) {
      sim_args.push_back("--glove-fault");
      sim_args.push_back(knob);
    }
    SimDevice glove = start_sim("glove", sim_args);
    EXPECT_FALSE(glove.address.empty());
    const RunResult r = doctor_run({"doctor", "--json", "--address", glove.address});
    const base::json::Value report = json_value(r.out);
    const base::json::Value* checks = report.find("checks");
    const base::json::Value* check = checks ? node_with_id(*checks, "tactile_dead_pixel") : nullptr;
    const base::json::Value* detail = check ? check->find("detail") : nullptr;
    const base::json::Value* detectors = detail ? detail->find("detectors") : nullptr;
    std::size_t in_row = 0;
    if (detectors != nullptr && detectors->is_array() && detectors->as_array().size() == 4) {
      for (const auto& at : detectors->as_array()[3].find("dead_pixels")->as_array()) {
        if (at.as_array()[0].as_number().as_u64() == 3u) ++in_row;
      }
    } else {
      ADD_FAILURE() << r.out;
    }
    return in_row;
  };
  EXPECT_EQ(stuck_in_row({"frozen-row:3"}), 31u);
  EXPECT_EQ(stuck_in_row({}), 0u);
}

// A topic that never sends: its collection fails at the 30 s limit and fails the check; the
// other check still runs on its own frames.
TEST(DoctorCheckupRun, ASilentTopicFailsItsCheckAtTheLimit) {
  // At a limit of 3 s, set through the test build of the program (the checkup's default of 30 s
  // is checked with its limits).
  SimDevice glove = start_sim(
      "glove", {"--sn", kDoctorGloveSn, "--device-layer", "--topic-stop", "emf_raw_data:0"});
  ASSERT_FALSE(glove.address.empty());
  TempDir home;
  TempDir bin;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"},
                                   {"TERM", "dumb"},
                                   {"PATH", bin.path().string()},
                                   {"OVIX_TEST_GLOVE_COLLECTION_MS", "3000"}});
  const auto started = std::chrono::steady_clock::now();
  const RunResult r =
      run_program(bin_dir() / "ovix-test-hooks", {"doctor", "--json", "--address", glove.address},
                  {.env = env, .timeout = 60s});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 15s);
  const base::json::Value report = json_value(r.out);
  EXPECT_EQ(member_text(&report, "verdict"), "fail");
  const base::json::Value* checks = report.find("checks");
  ASSERT_NE(checks, nullptr) << r.out;
  const base::json::Value* emf = node_with_id(*checks, "emf_disconnect");
  EXPECT_EQ(member_text(emf, "status"), "fail");
  EXPECT_EQ(member_text(emf, "summary"),
            "failed to collect 100 frame(s): timed out after 3000ms collecting 100 frame(s) from "
            "'emf_raw_data'");
  ASSERT_NE(emf, nullptr);
  // The report sorts a detail's keys.
  EXPECT_EQ(base::json::to_compact(*emf->find("detail")),
            R"({"error":"timed out after 3000ms collecting 100 frame(s) from 'emf_raw_data'",)"
            R"("requested_frames":100,"timeout_ms":3000,"topic":"emf_raw_data"})");
  EXPECT_EQ(member_text(node_with_id(*checks, "tactile_dead_pixel"), "status"), "pass");
}

TEST(DoctorCheckupRun, CtrlCWhileALateGloveKeepsItWaiting) {
  // Every reply comes 2 s late: Ctrl+C lands while the command still connects.
  SimDevice glove = start_sim(
      "glove", {"--sn", kDoctorGloveSn, "--device-layer", "--reply-delay-ms", "2000", "--trace"});
  ASSERT_FALSE(glove.address.empty());
  const PtyRun r = ctrl_c_at(glove, {"doctor", "--address", glove.address}, "\"rx\"");
  ASSERT_TRUE(r.stage_seen) << r.screen;
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "the process must end by SIGINT: " << r.status << "\n"
                                     << r.screen;
  EXPECT_EQ(WTERMSIG(r.status), SIGINT);
  EXPECT_LT(r.after_ctrl_c, 2s) << r.screen;
}

}  // namespace
}  // namespace ovix::test
