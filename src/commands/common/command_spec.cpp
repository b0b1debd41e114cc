/*
 * Defines the constant rules that say which devices and selectors a command takes, and writes them
 * into the help of a command tree. annotate_command_tree walks the tree from the root, joins the
 * names on the way into a full path such as "ovix device list", and looks that path up among the
 * rules of the command table. A record found there decides the "Applies to:" line and which
 * selector arguments are marked hidden. The records carry no path themselves, so one takes effect
 * only once a rule of the table points at it. The tree is edited in place, once: a second pass
 * would add the line again.
 */
#include "commands/common/command_spec.hpp"

#include <fmt/format.h>

#include "args/styled_text.hpp"
#include "base/text/split.hpp"
#include "commands/common/command_table.hpp"

namespace ovix::cli {

namespace records {

using std::chrono::seconds;
using AK = AppliesTo::Kind;
using TK = TargetPolicy::Kind;
using namespace selector;

const CommandSpec kDeviceList{.applies_to = {.kind = AK::All},
                              .target_policy = {.kind = TK::Every},
                              .default_timeout = seconds(10),
                              .access = DeviceAccess::Reads,
                              .selectors = kAll};
const CommandSpec kGet{.applies_to = {.kind = AK::All},
                       .target_policy = {.kind = TK::One},
                       .default_timeout = seconds(5),
                       .access = DeviceAccess::Reads,
                       .selectors = kAll};
// The selectors come to 0x01 + 0x08 + 0x10 + 0x40 = 0x59. The "requires" bit lies above the five
// selector bits, so it changes no help line.
const CommandSpec kSet{.applies_to = {.kind = AK::All},
                       .target_policy = {.kind = TK::One},
                       .default_timeout = seconds(5),
                       .access = DeviceAccess::Writes,
                       .selectors = kSn | kAddress | kTimeout | kRequiresSnOrAddress};
// The order of `only` is the order printed in the help. The first-generation hand must be named
// here because `All` leaves it out.
const CommandSpec kUpgrade{
    .applies_to = {.kind = AK::Only, .only = {kOvixHand, kOvixHand2, kOvixGlove}},
    .target_policy = {.kind = TK::Every},
    .access = DeviceAccess::Writes,
    .selectors = kSn | kHandedness | kDeviceType | kAddress};
// Named by --sn or --address (a device reached by its address is found again there after its
// restart).
const CommandSpec kRollback{.applies_to = {.kind = AK::Only, .only = {kOvixHand2}},
                            .target_policy = {.kind = TK::One},
                            .access = DeviceAccess::Writes,
                            .selectors = kSn | kAddress | kRequiresSnOrAddress};
const CommandSpec kViz{.applies_to = {.kind = AK::Only, .only = {kOvixHand2, kOvixGlove}},
                       .target_policy = {.kind = TK::One},
                       .default_timeout = seconds(10),
                       .allows_prompt = true,
                       .access = DeviceAccess::Reads,
                       .selectors = kAll};
const CommandSpec kDoctor{.applies_to = {.kind = AK::All},
                          .target_policy = {.kind = TK::Every},
                          .access = DeviceAccess::Reads,
                          .selectors = kSn | kHandedness | kDeviceType | kAddress};
const CommandSpec kLogsDump{.applies_to = {.kind = AK::All},
                            .target_policy = {.kind = TK::Every},
                            .access = DeviceAccess::Reads,
                            .selectors = kSn};
const CommandSpec kCalibHandModel{.applies_to = {.kind = AK::Only, .only = {kOvixGlove}},
                                  .target_policy = {.kind = TK::One},
                                  .allows_prompt = true,
                                  .access = DeviceAccess::Writes,
                                  .selectors = kSn | kHandedness | kDeviceType | kAddress};
// Accepts --timeout although no default is set, so `default_timeout` stays empty.
const CommandSpec kCalibTactile{.applies_to = {.kind = AK::Only, .only = {kOvixGlove}},
                                .target_policy = {.kind = TK::One},
                                .access = DeviceAccess::Writes,
                                .selectors = kSn | kTimeout | kRequiresSn};
const CommandSpec kDeviceWrite{.applies_to = {.kind = AK::Only, .only = {kOvixHand2, kOvixGlove}},
                               .target_policy = {.kind = TK::One},
                               .access = DeviceAccess::Writes,
                               .selectors = kSn | kRequiresSn};
// Zero selectors hide all five in the help. That differs from a path without a record, whose
// selectors stay visible.
const CommandSpec kNoDevice{.applies_to = {.kind = AK::NotApplicable},
                            .target_policy = {.kind = TK::NoDevice},
                            .access = DeviceAccess::None,
                            .selectors = 0};

}  // namespace records

namespace {

// Indexed by bit number, so the order must follow the bits in `selector`: kDeviceType is 1u << 2
// and its id stands at index 2.
constexpr std::string_view kSelectorIds[] = {"sn", "handedness", "device_type", "address",
                                             "timeout"};

// `parent` is the full path of the command above, null for the root, whose path is then just its
// own name.
void annotate(args::Command& cmd, const std::string* parent) {
  const std::string path = parent == nullptr ? cmd.name : *parent + " " + cmd.name;
  if (const CommandSpec* spec = command_spec_for(path)) {
    if (spec->applies_to.kind != AppliesTo::Kind::NotApplicable) {
      std::vector<std::string> names;
      for (const DeviceKind k : applies_to_kinds(spec->applies_to)) {
        names.emplace_back(device_kind_name(k));
      }
      const std::string line = "Applies to: " + base::join(names, ", ");
      // The "Docs:" search below compares the start of a line, which a styling code in front would
      // defeat. The text is rebuilt from this plain copy.
      const std::string old = args::strip_ansi(cmd.after_help);
      if (old.empty()) {
        cmd.after_help = line;
      } else {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Splits at newlines and keeps empty lines in the middle, but a final newline gives no
        // extra line: "a\n\nb\n" becomes "a", "", "b". The joined result therefore ends without a
        // newline.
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
            // Needed for more than speed: the insertion moves the "Docs:" line to i + 1, where the
            // next round would match it again and insert without end.
            break;
          }
        }
        if (!inserted) lines.push_back(line);
        cmd.after_help = base::join(lines, "\n");
      }
    }
    // Runs for commands without devices too, since those are the ones that hide every selector.
    // Only the flag changes; the argument stays in the command.
    for (const std::string& id : selectors_to_hide(spec->selectors)) {
      for (args::Arg& a : cmd.args) {
        if (a.id == id) a.hidden = true;
      }
    }
  }
  // Outside the record check, so that groups without a record, such as "ovix device", still lead
  // to their subcommands.
  for (args::Command& sub : cmd.subcommands) annotate(sub, &path);
}

}  // namespace

// Tries the rules of every row, not just the row of the path's top-level word. The pointer refers
// to a static record and is not the caller's to free. Records with a non-empty `only` list are
// built during start-up, so static initializers elsewhere should not read them.
const CommandSpec* command_spec_for(std::string_view full_path) {
  for (const CommandRow& row : command_table()) {
    for (const DeviceRule& rule : row.device_rules) {
      if (rule.covers(full_path)) return rule.spec;
    }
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
  // Reached only by a value that names no enumerator. With no default case, a compiler can warn
  // when a new kind is left out.
  return {};
}

// For 0x59 the bits 0, 3 and 4 are set, so "handedness" and "device_type" are returned. The loop
// stops at bit 4 because the two "requires" bits have no id in the array.
std::vector<std::string> selectors_to_hide(std::uint8_t selectors) {
  std::vector<std::string> out;
  for (unsigned bit = 0; bit < 5; ++bit) {
    if ((selectors & (1u << bit)) == 0) out.emplace_back(kSelectorIds[bit]);
  }
  return out;
}

void annotate_command_tree(args::Command& root) { annotate(root, nullptr); }

}  // namespace ovix::cli
