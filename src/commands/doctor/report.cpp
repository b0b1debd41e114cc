/*
 * Builds the general checkup report and gives item reports their outputs: a text tree, a summary
 * card, JSON and telemetry events. Check statuses are mapped to verdicts and combined by rank, the
 * worst one deciding for a node, a device or the whole report. The checkup's node list holds
 * environment checks first and one group per device after them, and the stored environment count
 * tells the text renderer where to split it. The functions keep no state between calls.
 */
#include "commands/doctor/report.hpp"

#include "base/text/ascii.hpp"
#include "commands/doctor/items.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckStatus;

const Style kGreen = Style{}.foreground(BasicColour::Green);
const Style kYellow = Style{}.foreground(BasicColour::Yellow);
const Style kRed = Style{}.foreground(BasicColour::Red);
const Style kCyan = Style{}.foreground(BasicColour::Cyan);
const Style kDimmed = Style{}.with(kDim);
const Style kBolded = Style{}.with(kBold);

// Writes a node and its children recursively. Label and status are always present; an empty id,
// summary or child list and an unset fix or detail leave out their key, so readers must treat
// those as optional.
void write_node(base::json::Writer& w, const CheckResult& n) {
  w.begin_object();
  if (!n.id.empty()) {
    w.key("id");
    w.string(n.id);
  }
  w.key("label");
  w.string(n.label);
  w.key("status");
  w.string(ovix::doctor::to_string(n.status));
  if (!n.summary.empty()) {
    w.key("summary");
    w.string(n.summary);
  }
  if (n.fix) {
    w.key("fix");
    w.string(*n.fix);
  }
  if (!n.children.empty()) {
    w.key("children");
    w.begin_array();
    for (const auto& c : n.children) write_node(w, c);
    w.end_array();
  }
  if (n.detail) {
    w.key("detail");
    w.value(*n.detail);
  }
  w.end_object();
}

}  // namespace

std::string_view verdict_name(ItemVerdict v) {
  switch (v) {
    case ItemVerdict::Pass:
      return "pass";
    case ItemVerdict::Fail:
      return "fail";
    case ItemVerdict::Warn:
      return "warn";
    case ItemVerdict::Skip:
      return "skip";
    case ItemVerdict::Indeterminate:
      return "indeterminate";
    case ItemVerdict::Unsupported:
      return "unsupported";
  }
  // Only for a value outside the enum; verdict_rank and verdict_of likewise end in a fallback, but
  // theirs is the failing one.
  return "indeterminate";
}

// A higher rank wins when verdicts are combined. Skip ranks below Warn, so one warning among
// skipped checks shows as Warn, and Fail ranks above Indeterminate, so a known failure is not
// hidden by an unfinished check.
int verdict_rank(ItemVerdict v) {
  switch (v) {
    case ItemVerdict::Pass:
      return 0;
    case ItemVerdict::Skip:
      return 1;
    case ItemVerdict::Warn:
      return 2;
    case ItemVerdict::Unsupported:
      return 3;
    case ItemVerdict::Indeterminate:
      return 4;
    case ItemVerdict::Fail:
      return 5;
  }
  return 5;
}

ItemVerdict verdict_of(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return ItemVerdict::Pass;
    case CheckStatus::Warn:
      return ItemVerdict::Warn;
    case CheckStatus::Fail:
      return ItemVerdict::Fail;
    case CheckStatus::Skip:
      return ItemVerdict::Skip;
  }
  return ItemVerdict::Fail;
}

// The worst verdict in the whole subtree, the node's own status included: a passing parent with a
// failing grandchild gives Fail.
ItemVerdict node_verdict(const CheckResult& node) {
  ItemVerdict v = verdict_of(node.status);
  for (const auto& c : node.children) {
    const ItemVerdict cv = node_verdict(c);
    if (verdict_rank(cv) > verdict_rank(v)) v = cv;
  }
  return v;
}

// nullopt sets an empty list apart from one that passed, so each caller decides what "no checks"
// means. The early return also guards the call to front().
std::optional<ItemVerdict> list_verdict(const std::vector<CheckResult>& nodes) {
  if (nodes.empty()) return std::nullopt;
  ItemVerdict v = node_verdict(nodes.front());
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const ItemVerdict nv = node_verdict(nodes[i]);
    if (verdict_rank(nv) > verdict_rank(v)) v = nv;
  }
  return v;
}

// Counts leaves only: a node with children is judged by them, and its own status is ignored. A
// group whose children were all skipped did not run, whatever the group says.
bool something_ran(const std::vector<CheckResult>& nodes) {
  for (const auto& n : nodes) {
    if (n.children.empty() ? n.status != CheckStatus::Skip : something_ran(n.children)) return true;
  }
  return false;
}

// `ran` matters for Skip alone, where it separates a partly skipped checkup from one in which
// nothing could run.
ReportSummary summary_for(ItemVerdict v, bool ran) {
  switch (v) {
    case ItemVerdict::Pass:
      return {"Passed", "All checks passed.", "No action is required."};
    case ItemVerdict::Fail:
      return {"Failed", "One or more checks failed.",
              "Review the failures and their fix suggestions above."};
    case ItemVerdict::Warn:
      return {"Needs attention", "The checkup completed with warnings.",
              "Review the warnings above for details."};
    case ItemVerdict::Skip:
      if (ran) {
        return {"Partly skipped", "Some checks were skipped; no check failed.",
                "Review the skipped checks above for details."};
      }
      return {
          "Skipped", "No check could be run.",
          "Review the skipped checks above for what each one needs, then run the checkup again."};
    // Indeterminate and Unsupported end up here.
    default:
      return {"Not completed", "The checkup did not complete.",
              "Retry the checkup. Contact Ovix support if the issue continues."};
  }
}

// With name and serial "name: serial", with the serial alone "Device: serial", otherwise the name
// or the bare word "Device".
std::string device_entry_label(const DeviceEntry& e) {
  if (e.name && e.serial) return *e.name + ": " + *e.serial;
  if (e.serial) return "Device: " + *e.serial;
  if (e.name) return *e.name;
  return "Device";
}

ItemReport render_doctor_report(const Checkup& checkup, bool verbose) {
  const DoctorItem* item = find_doctor_item("default");
  ItemReport r;
  r.item = std::string(item->name);
  r.device = device_column(*item);
  r.verbose = verbose;
  r.checks = checkup.environment;
  // Must equal the number of nodes copied in before any device group is added; render_checkup_text
  // splits the list at this index.
  r.environment_count = checkup.environment.size();
  for (const auto& d : checkup.devices) {
    // The serial is preferred to the name. Devices with neither share the plain id "device".
    std::string id = "device";
    if (d.serial)
      id += "_" + base::ascii_lower(*d.serial);
    else if (d.name)
      id += "_" + base::ascii_lower(*d.name);
    auto group = CheckResult::group(std::move(id), device_entry_label(d),
                                    ovix::doctor::CheckLayer::Device, d.checks);
    const auto v = list_verdict(d.checks);
    // A device without checks becomes Skip, not Pass. Indeterminate and Unsupported are folded
    // into Skip too, as no status is used for them here.
    group.status = !v || *v == ItemVerdict::Skip || *v == ItemVerdict::Indeterminate ||
                           *v == ItemVerdict::Unsupported
                       ? CheckStatus::Skip
                   : *v == ItemVerdict::Fail ? CheckStatus::Fail
                   : *v == ItemVerdict::Warn ? CheckStatus::Warn
                                             : CheckStatus::Pass;
    r.checks.push_back(std::move(group));
  }
  // An empty list, with no environment checks and no devices, counts as Pass here, unlike a device
  // without checks above.
  r.verdict = list_verdict(r.checks).value_or(ItemVerdict::Pass);
  r.summary = summary_for(r.verdict, something_ran(r.checks));
  return r;
}

// Appends the node and its visible descendants to `out`. `prefix` carries the branch lines of the
// ancestors: children of a last node are indented by spaces, those of other nodes by "│  ", which
// keeps the vertical line running to the next sibling.
void render_check_tree(const CheckResult& node, std::string_view prefix, bool is_last, int depth,
                       bool verbose, std::string& out, bool colour) {
  std::string line_prefix(prefix), child_prefix(prefix);
  // Nodes at depth 0 get no branch sign, and their children start at the left edge.
  if (depth >= 1) {
    line_prefix += is_last ? "└─ " : "├─ ";
    child_prefix += is_last ? "   " : "│  ";
  }
  const char* mark = "~";
  Style style = kDimmed;
  switch (node.status) {
    case CheckStatus::Pass:
      mark = "✔";
      style = kGreen;
      break;
    case CheckStatus::Warn:
      mark = "!";
      style = kYellow;
      break;
    case CheckStatus::Fail:
      mark = "✘";
      style = kRed;
      break;
    case CheckStatus::Skip:
      break;
  }
  out += line_prefix + paint(style, mark, colour) + " " + visible_text(node.label);
  if (!node.summary.empty()) out += ": " + paint(style, visible_text(node.summary), colour);
  out += "\n";
  // Without `verbose` a passing node below the top prints its own line only; its children and its
  // tip are left out.
  const bool expanded = verbose || depth == 0 || node.status != CheckStatus::Pass;
  if (!expanded) return;
  std::vector<const CheckResult*> kept;
  for (const auto& c : node.children) {
    // Children of a top node are all kept, while deeper down the passing ones are dropped.
    if (verbose || depth == 0 || c.status != CheckStatus::Pass) kept.push_back(&c);
  }
  // "Last" is judged on the kept children. Judged on all of them, a hidden last child would leave
  // the final visible line with "├─".
  for (std::size_t i = 0; i < kept.size(); ++i) {
    render_check_tree(*kept[i], child_prefix, i + 1 == kept.size(), depth + 1, verbose, out,
                      colour);
  }
  if (node.fix) {
    out += child_prefix + "Tip: " + paint(kDimmed, visible_text(*node.fix), colour) + "\n";
  }
}

std::string render_checkup_text(const ItemReport& report, bool verbose, bool colour) {
  std::string out = " ";
  const auto blank = [&] { return out.find_first_not_of(" \t\n") == std::string::npos; };
  // The count is stored apart from the list, and apply_cancelled_report clears the list alone; the
  // smaller value keeps the loop inside it.
  const std::size_t env = std::min(report.environment_count, report.checks.size());
  if (env > 0) {
    if (!blank()) out += "\n";
    out += paint(kCyan, "══════ Environment ══════", colour) + "\n";
    for (std::size_t i = 0; i < env; ++i) {
      if (i > 0) out += "\n";
      render_check_tree(report.checks[i], "", i + 1 == env, 0, verbose, out, colour);
    }
  }
  // What follows the environment nodes are device groups. The group's label becomes a heading and
  // its checks start at depth 1, so the group's own status is not printed and passing checks are
  // shown collapsed.
  for (std::size_t g = env; g < report.checks.size(); ++g) {
    const auto& group = report.checks[g];
    if (!out.empty()) out += "\n";
    out += paint(kCyan, "══════ " + visible_text(group.label) + " ══════", colour) + "\n";
    for (std::size_t i = 0; i < group.children.size(); ++i) {
      render_check_tree(group.children[i], "", i + 1 == group.children.size(), 1, verbose, out,
                        colour);
    }
  }
  // Strips trailing blanks so the text ends in exactly one newline. A report without checks comes
  // out as that newline alone.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t')) {
    out.pop_back();
  }
  out += "\n";
  return out;
}

// `sn` and `device_changes` appear only when set. A set but empty change list still writes
// `unrestored` as an empty array, which tells "nothing left changed" from "not tracked".
void write_json(base::json::Writer& w, const ItemReport& r) {
  w.begin_object();
  w.key("item");
  w.string(r.item);
  w.key("device");
  w.string(r.device);
  if (r.sn) {
    w.key("sn");
    w.string(*r.sn);
  }
  w.key("verdict");
  w.string(verdict_name(r.verdict));
  w.key("summary");
  w.begin_object();
  w.key("label");
  w.string(r.summary.label);
  w.key("message");
  w.string(r.summary.message);
  w.key("next_action");
  w.string(r.summary.next_action);
  w.end_object();
  w.key("checks");
  w.begin_array();
  for (const auto& n : r.checks) write_node(w, n);
  w.end_array();
  if (r.device_changes) {
    w.key("device_changes");
    w.begin_object();
    w.key("unrestored");
    w.begin_array();
    for (const UnrestoredChange& c : *r.device_changes) {
      w.begin_object();
      w.key("param");
      w.string(c.param);
      w.key("targets");
      w.begin_array();
      for (const unsigned t : c.targets) w.integer(t);
      w.end_array();
      w.key("reason");
      w.string(c.reason);
      w.key("expected");
      // Written as a JSON value and not as text, so numbers and nulls keep their form.
      w.value(c.expected);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
}

std::string human_text(const ItemReport& report) {
  // Verbosity travels in the report, so this caller needs no argument for it.
  std::string text = render_checkup_text(report, report.verbose, style_shows(kGreen));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The text ends without a newline after the next step.
std::string render_check_card(const CheckCard& card, bool colour) {
  // The starting values are those of Warn. Other cases replace only what differs, so Skip,
  // Indeterminate and Unsupported stay yellow, whereas the tree dims skipped checks.
  const char* mark = "!";
  const char* word = "WARN";
  Style style = kYellow;
  switch (card.status) {
    case ItemVerdict::Pass:
      mark = "✓";
      word = "PASS";
      style = kGreen;
      break;
    case ItemVerdict::Fail:
      mark = "✗";
      word = "FAIL";
      style = kRed;
      break;
    case ItemVerdict::Warn:
      break;
    case ItemVerdict::Skip:
      mark = "~";
      word = "SKIP";
      break;
    case ItemVerdict::Indeterminate:
      word = "INDETERMINATE";
      break;
    case ItemVerdict::Unsupported:
      mark = "~";
      word = "UNSUPPORTED";
      break;
  }
  // Any id other than this one gets the general title.
  const std::string title =
      card.check_id == "thumb_opposition" ? "Thumb Opposition Quality Check" : "Diagnostic Check";
  std::string out = paint(kBolded, title, colour) + "\n";
  out += "Device: " + paint(kCyan, visible_text(card.device_label), colour) + "\n";
  out += "Serial Number: " + paint(kCyan, card.serial ? visible_text(*card.serial) : "-", colour) +
         "\n";
  out += "\n";
  out += std::string("Result: ") + mark + " " + paint(style, word, colour) + "\n";
  out += "Status: " + card.status_text + "\n";
  out += paint(kDimmed, "What this means:", colour) + " " + card.meaning + "\n";
  out += paint(kDimmed, "Next step:", colour) + " " + card.next_step;
  return out;
}

// Sends one event for each node of the given list. Children are not visited, so a failed child
// shows only if its parent's status reflects it.
void record_doctor_check_events(const std::vector<CheckResult>& checks,
                                std::optional<std::string_view> sn,
                                const std::optional<sdk::DeviceTelemetryContext>& context) {
  for (const CheckResult& check : checks) {
    const sdk::DoctorCheck event{check.id, std::string(ovix::doctor::to_string(check.layer)),
                                 std::string(ovix::doctor::to_string(check.status))};
    // The call with a context needs the serial number as well. If either is missing the other
    // overload is used, and the context, if there is one, is not sent.
    if (sn && context) {
      sdk::record_doctor_check(event, *sn, *context);
    } else {
      sdk::record_doctor_check(event, sn);
    }
  }
}

}  // namespace ovix::cli::doctor
