#pragma once

// What the `upgrade rollback` command's end-to-end tests share: the simulated second-generation
// hand they roll back, the report's row as a user reads it, and what the hand runs afterwards
// read back with `get`, against which each row is checked.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "firmware_e2e.hpp"
#include "param_e2e.hpp"

namespace ovix::test {

inline constexpr const char* kSn = "ZH2K000000000031";

inline SimDevice start_rollback_hand(std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "--sn",         kSn,   "--device-layer", "--rollback", "--backup", "2.7.0", "--fw", "2.8.0",
      "--process-ms", "500", "--reboot-ms",    "300",        "--trace"};
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    args.push_back("--tactile-offline");
    args.push_back(finger);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return start_sim("hand2", args);
}

/// The human report's row: its Status cell and its Detail cell, the lines of a wrapped Detail
/// joined by single spaces; empty texts when the output holds no row of `kSn`.
inline std::pair<std::string, std::string> human_row(const std::string& out) {
  std::string status, detail;
  std::size_t at = 0;
  bool in_row = false;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> cells;
    for (std::size_t from = 0;;) {
      const std::size_t bar = line.find("┆", from);
      cells.push_back(line.substr(from, bar == std::string::npos ? bar : bar - from));
      if (bar == std::string::npos) break;
      from = bar + std::string("┆").size();
    }
    if (cells.size() != 6) {
      in_row = false;
      continue;
    }
    const auto trimmed = [](std::string text) {
      for (const std::string edge : {"│", " "}) {
        while (text.starts_with(edge)) text.erase(0, edge.size());
        while (text.ends_with(edge)) text.erase(text.size() - edge.size());
      }
      return text;
    };
    if (trimmed(cells[0]) == kSn) {
      in_row = true;
      status = trimmed(cells[1]);
      detail = trimmed(cells[5]);
    } else if (in_row && trimmed(cells[0]).empty()) {
      detail += " " + trimmed(cells[5]);
    } else {
      in_row = false;
    }
  }
  return {status, detail};
}

/// A JSON string member's text without its quotes (escapes kept; the texts here have none).
inline std::string unquoted(const std::string& member) {
  if (member.size() >= 2 && member.front() == '"') return member.substr(1, member.size() - 2);
  return member;
}

/// A test name's characters of a row's name: letters and digits, the rest as underscores.
inline std::string row_name(const std::string& name, bool human) {
  std::string out;
  for (const char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out + (human ? "_human" : "_json");
}

/// The hand's 20 joint modules (nodes 1 to 4 of every finger) by their node bits.
inline constexpr std::uint32_t kJointModules = 0x00F7BDEF;

/// What the simulated hand runs after a run, read as a user reads it: the joint modules on
/// their second slot (`get slave_version`; none when unreadable) and the master's firmware
/// (`get firmware_version`; empty when unreadable).
struct HandRuns {
  std::optional<std::uint32_t> modules_on_backup;
  std::string firmware;
};

inline HandRuns hand_runs(const SimDevice& sim) {
  HandRuns out;
  const RunResult versions = run_ovix(at(sim, {"--json", "get", "slave_version"}));
  const auto table = base::json::parse(versions.out);
  const base::json::Value* value = table && table->is_object() ? table->find("value") : nullptr;
  if (value && value->is_array()) {
    std::vector<std::uint8_t> bytes;
    for (const base::json::Value& b : value->as_array())
      bytes.push_back(static_cast<std::uint8_t>(b.as_number().as_u64().value_or(0)));
    if (!bytes.empty() && bytes.size() == 13u * bytes[0] + 1) {
      std::uint32_t on = 0;
      for (std::size_t i = 0; i < bytes[0]; ++i) {
        const std::uint8_t* record = bytes.data() + 1 + 13 * i;
        if (record[2] == 1) on |= 1u << (5u * record[0] + record[1] - 1u);
      }
      out.modules_on_backup = on;
    }
  }
  const RunResult version = run_ovix(at(sim, {"--json", "get", "firmware_version"}));
  out.firmware = unquoted(report_member(version.out, "value"));
  return out;
}

/// The node bits of a list of "B{finger}N{node}" entries.
inline std::uint32_t listed_modules(const std::string& list) {
  std::uint32_t bits = 0;
  for (std::size_t at = list.find('B'); at != std::string::npos; at = list.find('B', at + 1)) {
    unsigned finger = 0, node = 0;
    if (std::sscanf(list.c_str() + at, "B%uN%u", &finger, &node) == 2 && finger < 5 && node >= 1 &&
        node <= 5)
      bits |= 1u << (5 * finger + node - 1);
  }
  return bits;
}

/// Checks that a rollback's row (its status and error, quotes removed) says what the hand runs:
/// "ok" only with the master and every joint module on its backup; a row saying that the master
/// was not switched (or told) with the master on the firmware it ran; one saying that the hand
/// was not changed with every module on the firmware it ran as well; one saying that the
/// modules run their backup with every one of them there; one naming the modules that did not
/// switch with exactly those on the firmware they ran.
inline void expect_row_true(const std::string& status, const std::string& error,
                            const HandRuns& hand) {
  SCOPED_TRACE("row: " + status + " " + error);
  if (status == "ok") {
    EXPECT_EQ(hand.firmware, "2.7.0");
    EXPECT_EQ(hand.modules_on_backup, kJointModules);
    return;
  }
  const auto says = [&](const char* text) { return error.find(text) != std::string::npos; };
  if (says("the master was not switched") || says("the master was not told") ||
      says("the hand was not restarted") || says("the hand was not changed")) {
    EXPECT_EQ(hand.firmware, "2.8.0");
  }
  if (says("the hand was not changed")) {
    EXPECT_EQ(hand.modules_on_backup, 0u);
  }
  if (says("The hand's modules run their backup firmware")) {
    EXPECT_EQ(hand.modules_on_backup, kJointModules);
  }
  const std::string partial = "only partially rolled back. Failed modules: ";
  if (const auto at = error.find(partial); at != std::string::npos && says("(not switched)")) {
    EXPECT_EQ(hand.modules_on_backup, kJointModules & ~listed_modules(error.substr(at)));
  }
}

}  // namespace ovix::test
