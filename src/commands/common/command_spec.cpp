#include "commands/common/command_spec.hpp"

#include <fmt/format.h>

#include "args/styled_text.hpp"
#include "base/text/split.hpp"

namespace ovix::cli {
namespace {

using std::chrono::seconds;
using AK = AppliesTo::Kind;
using TK = TargetPolicy::Kind;

struct Row {
  enum class Match : unsigned char { Exact, Prefix };
  std::string_view path;
  Match match;
  const CommandSpec* spec;
};

const CommandSpec kDeviceList{{AK::All, {}}, {TK::Every, 0}, seconds(10), {}, 0, 1, 0x1F};
const CommandSpec kGet{{AK::All, {}}, {TK::One, 0}, seconds(5), {}, 0, 1, 0x1F};
const CommandSpec kSet{{AK::All, {}}, {TK::One, 0}, seconds(5), {}, 0, 2, 0x59};
const CommandSpec kUpgrade{
    {AK::Only, {kOvixHand, kOvixHand2, kOvixGlove}}, {TK::Every, 0}, {}, {}, 0, 2, 0x0F};
// Named by --sn or --address (a device reached by its address is found again there after its
// restart).
const CommandSpec kRollback{{AK::Only, {kOvixHand2}}, {TK::One, 0}, {}, {}, 0, 2, 0x49};
const CommandSpec kViz{
    {AK::Only, {kOvixHand2, kOvixGlove}}, {TK::One, 0}, seconds(10), {}, 1, 1, 0x1F};
const CommandSpec kDoctor{{AK::All, {}}, {TK::Every, 0}, {}, {}, 0, 1, 0x0F};
const CommandSpec kLogsDump{{AK::All, {}}, {TK::Every, 0}, {}, {}, 0, 1, 0x01};
const CommandSpec kCalibHandModel{{AK::Only, {kOvixGlove}}, {TK::One, 0}, {}, {}, 1, 2, 0x0F};
const CommandSpec kCalibTactile{{AK::Only, {kOvixGlove}}, {TK::One, 0}, {}, {}, 0, 2, 0x31};
const CommandSpec kDeviceWrite{
    {AK::Only, {kOvixHand2, kOvixGlove}}, {TK::One, 0}, {}, {}, 0, 2, 0x21};
const CommandSpec kNoDevice{{AK::NotApplicable, {}}, {TK::NoDevice, 0}, {}, {}, 0, 0, 0x00};

// Tried in order; the first match wins.
const Row kRows[] = {
    {"ovix device list", Row::Match::Exact, &kDeviceList},
    {"ovix resources", Row::Match::Exact, &kGet},
    {"ovix get", Row::Match::Exact, &kGet},
    {"ovix set", Row::Match::Exact, &kSet},
    {"ovix sub", Row::Match::Exact, &kGet},
    {"ovix upgrade", Row::Match::Exact, &kUpgrade},
    {"ovix upgrade rollback", Row::Match::Exact, &kRollback},
    {"ovix viz", Row::Match::Exact, &kViz},
    {"ovix doctor", Row::Match::Exact, &kDoctor},
    {"ovix logs dump", Row::Match::Exact, &kLogsDump},
    {"ovix calib hand-model", Row::Match::Exact, &kCalibHandModel},
    {"ovix calib tactile", Row::Match::Exact, &kCalibTactile},
    {"ovix device set-ip", Row::Match::Exact, &kDeviceWrite},
    {"ovix device reboot", Row::Match::Exact, &kDeviceWrite},
    {"ovix user ", Row::Match::Prefix, &kNoDevice},
    {"ovix user", Row::Match::Exact, &kNoDevice},
    {"ovix record ", Row::Match::Prefix, &kNoDevice},
    {"ovix logs path", Row::Match::Exact, &kNoDevice},
    {"ovix logs list", Row::Match::Exact, &kNoDevice},
    // The support bundle's devices: the selectors narrow them, as the doctor's checkup takes them.
    {"ovix logs export", Row::Match::Exact, &kDoctor},
    {"ovix update", Row::Match::Exact, &kNoDevice},
    {"ovix completions", Row::Match::Prefix, &kNoDevice},
};

constexpr std::string_view kSelectorIds[] = {"sn", "handedness", "device_type", "address",
                                             "timeout"};

void annotate(args::Command& cmd, const std::string* parent) {
  const std::string path = parent == nullptr ? cmd.name : *parent + " " + cmd.name;
  if (const CommandSpec* spec = command_spec_for(path)) {
    if (spec->applies_to.kind != AppliesTo::Kind::NotApplicable) {
      std::vector<std::string> names;
      for (const DeviceKind k : applies_to_kinds(spec->applies_to)) {
        names.emplace_back(device_kind_name(k));
      }
      const std::string line = "Applies to: " + base::join(names, ", ");
      const std::string old = args::strip_ansi(cmd.after_help);
      if (old.empty()) {
        cmd.after_help = line;
      } else {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start <= old.size()) {
          const std::size_t nl = old.find('\n', start);
          if (nl == std::string::npos) {
            if (start < old.size()) lines.push_back(old.substr(start));
            break;
          }
          lines.push_back(old.substr(start, nl - start));
          start = nl + 1;
        }
        bool inserted = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].starts_with("Docs:")) {
            lines.insert(lines.begin() + static_cast<long>(i), line);
            inserted = true;
            break;
          }
        }
        if (!inserted) lines.push_back(line);
        cmd.after_help = base::join(lines, "\n");
      }
    }
    for (const std::string& id : selectors_to_hide(spec->selectors)) {
      for (args::Arg& a : cmd.args) {
        if (a.id == id) a.hidden = true;
      }
    }
  }
  for (args::Command& sub : cmd.subcommands) annotate(sub, &path);
}

}  // namespace

const CommandSpec* command_spec_for(std::string_view full_path) {
  for (const Row& row : kRows) {
    const bool hit =
        row.match == Row::Match::Exact ? full_path == row.path : full_path.starts_with(row.path);
    if (hit) return row.spec;
  }
  return nullptr;
}

std::vector<DeviceKind> applies_to_kinds(const AppliesTo& applies_to) {
  switch (applies_to.kind) {
    case AppliesTo::Kind::All:
      // The device-type table without the kinds it leaves out of its default list (the
      // first-generation hand), then the simulated hand.
      return {kOvixGlove, kOvixHand2, kSimulatedHand};
    case AppliesTo::Kind::Only:
      return applies_to.only;
    case AppliesTo::Kind::NotApplicable:
      return {};
  }
  return {};
}

std::vector<std::string> selectors_to_hide(std::uint8_t selectors) {
  std::vector<std::string> out;
  for (unsigned bit = 0; bit < 5; ++bit) {
    if ((selectors & (1u << bit)) == 0) out.emplace_back(kSelectorIds[bit]);
  }
  return out;
}

void annotate_command_tree(args::Command& root) { annotate(root, nullptr); }

}  // namespace ovix::cli
