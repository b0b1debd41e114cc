#include "commands/doctor/doctor_command.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <iostream>

#include "app/interrupt.hpp"
#include "base/json/reader.hpp"
#include "cli/confirm.hpp"
#include "cli/target.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "commands/doctor/checkup.hpp"
#include "commands/doctor/opposition_item.hpp"
#include "commands/doctor/opposition_report.hpp"
#include "commands/doctor/thread_task.hpp"
#include "output/cli_error.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"

namespace ovix::cli::doctor {
namespace {

constexpr std::string_view kHandSideFromRequested =
    "The hand side could not be determined from the requested serial number.";
constexpr std::string_view kHandSideFromConnected =
    "The hand side could not be determined from the connected device serial number.";
constexpr std::string_view kCancelledNote = "The check was cancelled by Ctrl+C.";
/// Written on standard error for every stop signal after the first while the item still runs:
/// its shutdown is never cut short.
constexpr std::string_view kBeingMadeSafe =
    "The hand is being made safe; the check ends as soon as it is.\n";

/// A named item's report with its human card.
struct NamedItemReport {
  ItemReport report;
  CheckCard card;
};
void write_json(base::json::Writer& writer, const NamedItemReport& named) {
  write_json(writer, named.report);
}
std::string human_text(const NamedItemReport& named) {
  const bool colour = style_shows(Style{}.foreground(BasicColour::Green));
  std::string text = render_check_card(named.card, colour);
  if (named.card.check_id == "thumb_opposition")
    text += render_opposition_details(named.report, colour);
  return text;
}

/// The operation record "doctor" with the report as its result, then the report printed.
template <Report R>
Result<void, ReportError> emit_doctor_report(RunContext& context, const R& report) {
  context.outcome->set_operation("doctor", {});
  if (auto text = report_text(OutputMode::Jsonl, report)) {
    if (auto value = base::json::parse(*text)) context.outcome->set_result(std::move(*value));
  }
  return render_report(context.mode, report);
}

CommandResult fail_with(CliError error) { return fail(CommandFailure(std::move(error))); }

/// The report of an item that ended early, with no per-finger rows.
NamedItemReport early_end_report(const DoctorItem& item, std::optional<std::string> sn,
                                 ItemVerdict verdict, std::string message) {
  NamedItemReport out;
  ItemReport& r = out.report;
  r.item = std::string(item.name);
  r.device = device_column(item);
  r.sn = sn;
  r.verdict = verdict;
  const ReportSummary texts = verdict_texts(verdict);
  r.summary = {texts.label, message, texts.next_action};
  out.card.status = verdict;
  out.card.status_text = r.summary.label;
  out.card.meaning = message + " " + texts.message;
  out.card.next_step = texts.next_action;
  out.card.serial = sn;
  out.card.check_id = r.item;
  out.card.device_label = r.device;
  return out;
}

asio::awaitable<CommandResult> render_named(RunContext& context, const NamedItemReport& report) {
  if (auto printed = emit_doctor_report(context, report); !printed) {
    co_return fail(CommandFailure(printed.error().message));
  }
  co_return CommandResult(verdict_exit_code(report.report.verdict));
}

/// Step one of a named item: the device it runs on, before any session.
struct ItemTarget {
  TargetRef target;
  std::optional<std::string> sn;  ///< when chosen by serial number
};

Result<ItemTarget, CliError> choose_item_device(const RunContext& context, const DoctorItem& item,
                                                const DeviceSelection& selection) {
  const std::string kind(*item.device);
  const RunTarget& t = context.target;
  if (!t.sn.empty()) {
    const std::string& sn = t.sn.front();
    const DeviceKindInfo* row = device_kind_for_serial(sn);
    if (!row || row->name != kind) {
      return fail(CliError::make(
          CliErrorCode::NotApplicable,
          fmt::format(
              "item '{}' supports {} devices; '{}' is not applicable; pass an applicable --sn",
              item.name, kind, sn)));
    }
    return ItemTarget{{TargetRef::Kind::Serial, sn}, sn};
  }
  if (t.address) return ItemTarget{{TargetRef::Kind::Address, *t.address}, std::nullopt};
  if (t.device_type && device_kind_name(*t.device_type) != kind) {
    return fail(CliError::make(CliErrorCode::NotApplicable,
                               fmt::format("item '{}' supports {} devices; {} is not applicable",
                                           item.name, kind, device_kind_name(*t.device_type))));
  }
  if (!prompting_possible(context.mode)) {
    return fail(CliError::make(
        CliErrorCode::MissingArgument,
        fmt::format("item '{}' requires an explicit --sn or --address in non-interactive "
                    "use; run `ovix devices` to see available devices",
                    item.name)));
  }
  auto found = scan_with_timeout(selection);
  if (!found) return fail(std::move(found.error()));
  std::vector<FoundDevice> candidates;
  for (const FoundDevice& d : *found) {
    if (d.kind_name != kind) continue;
    if (t.handedness && handedness_from_serial(d.serial_number) != t.handedness) continue;
    candidates.push_back(d);
  }
  if (candidates.empty()) {
    return fail(
        CliError::make(CliErrorCode::NoDevice,
                       fmt::format("no {} device found; item '{}' requires one", kind, item.name)));
  }
  auto chosen =
      select_device(context.mode, candidates, fmt::format("Select a device for {}", item.name));
  if (!chosen) return fail(std::move(chosen.error()));
  if (chosen->kind != DeviceChoice::Kind::Chosen) {
    return fail(CliError::make(CliErrorCode::Interrupted, "device selection cancelled"));
  }
  return ItemTarget{{TargetRef::Kind::Serial, chosen->device.serial_number},
                    chosen->device.serial_number};
}

/// Step three: the preconditions and the confirmation of an item that moves the device.
Result<void, CliError> confirm_item(const RunContext& context, const DoctorItem& item, bool yes) {
  if (!item.moves_device) return {};
  if (context.mode != OutputMode::Human) {
    if (yes) return {};
    return fail(CliError::make(CliErrorCode::MissingYes, active_item_refusal(item)));
  }
  std::string text =
      style_bright_yellow_bold("Preconditions:").render(style_shows(kStderrStyle)) + "\n";
  for (const auto& line : item.preconditions) text += fmt::format("  - {}\n", line);
  text += "\n";
  write_to(Stream::Stderr, text);
  if (yes) return {};
  return proceed_or_abort();
}

asio::awaitable<CommandResult> run_named_item(RunContext& context, const DoctorItem& item,
                                              const DoctorArgs& args) {
  const DeviceSelection selection = selection_of(context);
  std::function<Result<ItemTarget, CliError>()> choose = [&context, &item, selection] {
    return choose_item_device(context, item, selection);
  };
  auto chosen = co_await on_thread(std::move(choose));
  if (!chosen) co_return fail_with(std::move(chosen.error()));
  if (chosen->sn && !handedness_from_serial(*chosen->sn)) {
    const NamedItemReport note = early_end_report(item, chosen->sn, ItemVerdict::Indeterminate,
                                                  std::string(kHandSideFromRequested));
    co_return co_await render_named(context, note);
  }
  // A device chosen by serial number is of the item's kind already: its preconditions come
  // before any traffic. One given by address is known only once connected (below).
  if (chosen->sn || (item.moves_device && context.mode != OutputMode::Human && !args.yes)) {
    if (auto confirmed = confirm_item(context, item, args.yes); !confirmed) {
      co_return fail_with(std::move(confirmed.error()));
    }
  }

  const TargetRef target = chosen->target;
  std::function<Result<DeviceSession, CliError>()> open = [selection, target] {
    return open_device_session(selection, target, "doctor-item", true);
  };
  auto opened = co_await on_thread(std::move(open));
  if (!opened) co_return fail_with(std::move(opened.error()));
  DeviceSession session = std::move(*opened);
  const std::string sn = session.serial_number();
  const std::uint16_t type =
      session.device.connection() ? session.device.connection()->device_type_code() : 0;
  context.outcome->set_device(sn, device_kind_name(type));
  const std::string kind(*item.device);
  std::optional<NamedItemReport> note;
  if (device_kind_name(type) != kind) {
    note = early_end_report(
        item, sn, ItemVerdict::Unsupported,
        fmt::format("Item '{}' is not supported on the connected device.", item.name));
    // The card names the device as it is, not as the item would want it.
    note->report.device = std::string(device_kind_name(type));
    note->card.device_label = note->report.device;
  } else if (!handedness_from_serial(sn)) {
    note =
        early_end_report(item, sn, ItemVerdict::Indeterminate, std::string(kHandSideFromConnected));
  }
  if (note) {
    close_device_session(session);
    co_return co_await render_named(context, *note);
  }
  // The preconditions of a device given by address follow its kind: one the item does not
  // serve is refused above without them.
  if (!chosen->sn) {
    if (auto confirmed = confirm_item(context, item, args.yes); !confirmed) {
      close_device_session(session);
      co_return fail_with(std::move(confirmed.error()));
    }
  }
  const ItemRecipe* recipe = find_item_recipe(item.name);
  if (!recipe) {
    close_device_session(session);
    co_return fail_with(
        CliError::make(CliErrorCode::SdkError,
                       fmt::format("'ovix doctor {}' is not built in this version", item.name)));
  }
  ItemRunInput input{std::string(item.name),
                     sn,
                     *handedness_from_serial(sn),
                     context.mode,
                     std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<std::atomic<bool>>(false)};
  auto cancelled = input.cancelled;
  ItemRecipe body = *recipe;
  auto ran = co_await run_item_recipe(std::move(session), std::move(body), std::move(input), true);
  if (!ran) co_return fail(CommandFailure(ran.error()));
  NamedItemReport report{std::move(ran->report), std::move(ran->card)};
  {
    std::optional<std::string_view> concerns;
    if (report.report.sn) concerns = *report.report.sn;
    record_doctor_check_events(report.report.checks, concerns);
  }
  if (cancelled->load()) {
    report.card.status_text = std::string(kCancelledNote);
    context.outcome->record_error_code(CliErrorCode::Interrupted);
    (void)emit_doctor_report(context, report);
    // Stopped by its session's end (SIGTERM, SIGHUP): the status of a terminated program.
    co_return CommandResult(interrupted_exit_code());
  }
  co_return co_await render_named(context, report);
}

asio::awaitable<CommandResult> run_default_checkup(RunContext& context, const DoctorArgs& args) {
  const DeviceSelection selection = selection_of(context);
  const bool targeted = has_target_filter(context.target);
  std::function<HostFacts()> collect = [selection] { return collect_host_facts(selection); };
  HostFacts facts = co_await on_thread(std::move(collect));
  Checkup checkup;
  checkup.environment = std::move(facts.environment);
  if (facts.discovery)
    checkup.devices.push_back({"Generic", std::nullopt, {std::move(*facts.discovery)}});

  struct Planned {
    TargetRef target;
    std::optional<std::uint16_t> type;
  };
  std::vector<Planned> planned;
  if (targeted) {
    std::function<Result<std::vector<TargetRef>, CliError>()> resolve = [selection] {
      return resolve_targets(selection);
    };
    auto targets = co_await on_thread(std::move(resolve));
    if (!targets && targets.error().reason != CliErrorCode::NoDevice)
      co_return fail_with(std::move(targets.error()));
    if (!targets || targets->empty()) {
      co_return fail_with(CliError::make(CliErrorCode::NoDevice, "no matching device found"));
    }
    for (auto& t : *targets) planned.push_back({std::move(t), std::nullopt});
  } else {
    std::vector<FoundDevice> devices = facts.discovered.value_or(std::vector<FoundDevice>{});
    if (devices.empty()) {
      std::function<Result<std::vector<FoundDevice>, CliError>()> rescan = [selection] {
        return scan_with_timeout(selection);
      };
      auto rescanned = co_await on_thread(std::move(rescan));
      if (!rescanned) co_return fail_with(std::move(rescanned.error()));
      devices = std::move(*rescanned);
    }
    for (const FoundDevice& d : devices) {
      planned.push_back({{TargetRef::Kind::Serial, d.serial_number}, d.device_type});
    }
  }

  std::size_t diagnosed = 0;
  for (const Planned& p : planned) {
    std::function<DeviceDiagnosis()> diagnose = [selection, p] {
      return diagnose_device(selection, p.target, p.type);
    };
    DeviceDiagnosis diagnosis = co_await on_thread(std::move(diagnose));
    // A stop that the device step heard (a connect or a collection given up at the stop), or
    // that came as it ended, is no fault of the device: the run ends by its signal, whether or
    // not the command's own listener has heard it yet.
    if (interrupted()) co_return fail_with(interrupted_connect_error());
    if (!diagnosis.nodes && is_not_applicable_error(diagnosis.nodes.error())) {
      co_return fail_with(std::move(diagnosis.nodes.error()));
    }
    if (add_device_section(checkup, diagnosis)) ++diagnosed;
  }

  const ItemReport report = render_doctor_report(checkup, args.verbose);
  if (auto printed = emit_doctor_report(context, report); !printed) {
    co_return fail(CommandFailure(printed.error().message));
  }
  record_doctor_check_events(checkup);
  if (targeted || diagnosed > 0) co_return CommandResult(verdict_exit_code(report.verdict));
  if (context.mode == OutputMode::Human) {
    co_return fail_with(CliError::make(CliErrorCode::SdkError, "no device could be diagnosed"));
  }
  co_return CommandResult(1u);
}

}  // namespace

std::optional<CommandResult> run_doctor_listing(const DoctorArgs& args, OutputMode mode) {
  if (args.list) {
    if (auto printed = render_report(mode, doctor_item_list()); !printed) {
      return CommandResult(fail(CommandFailure(printed.error().message)));
    }
    return CommandResult(0u);
  }
  if (args.item && *args.item != "default" && !find_doctor_item(*args.item)) {
    return CommandResult(fail(CliError::make(
        CliErrorCode::ObjectNotFound,
        "unknown item '" + *args.item + "'; run `ovix doctor --list` to see available items")));
  }
  return std::nullopt;
}

unsigned verdict_exit_code(ItemVerdict verdict) {
  switch (verdict) {
    case ItemVerdict::Pass:
    case ItemVerdict::Warn:
    case ItemVerdict::Skip:
      return 0;
    case ItemVerdict::Fail:
    case ItemVerdict::Indeterminate:
    case ItemVerdict::Unsupported:
      return 1;
  }
  return 1;
}

std::string active_item_refusal(const DoctorItem& item) {
  std::string text = fmt::format(
      "active item '{}' moves the device and requires `-y` / `--yes` in non-interactive mode\n\n"
      "Preconditions to confirm before re-running with `-y`:\n",
      item.name);
  for (const auto& line : item.preconditions) text += fmt::format("  - {}\n", line);
  text +=
      "\nIf you are an AI agent: STOP, confirm each precondition with the user, then re-run with "
      "`-y`.\n"
      "If you are writing a script: add `-y` once the setup is confirmed.";
  return text;
}

const ItemRecipe* find_item_recipe(std::string_view name) {
  // The recipes this version builds, by item name.
  static const ItemRecipe opposition = run_thumb_opposition_item;
  if (name == "thumb_opposition") return &opposition;
  return nullptr;
}

Result<ItemOutcome, std::string> run_doctor_item_blocking(SlotRef<DeviceSession> slot,
                                                          const ItemRecipe& recipe,
                                                          const ItemRunInput& input) {
  return run_with_lease(std::move(slot),
                        [&](DeviceSession& session) { return recipe(session, input); });
}

asio::awaitable<Result<ItemOutcome, std::string>> run_item_recipe(DeviceSession session,
                                                                  ItemRecipe recipe,
                                                                  ItemRunInput input,
                                                                  bool listen_for_ctrl_c) {
  using namespace asio::experimental::awaitable_operators;
  auto slot = std::make_shared<SessionSlot>(std::move(session));
  auto cancelled = input.cancelled;
  auto input_terminated = input.terminated;
  ThreadTask<Result<ItemOutcome, std::string>> task(
      [slot, recipe = std::move(recipe), input = std::move(input)]() mutable {
        return run_doctor_item_blocking(std::move(slot), recipe, input);
      });
  if (listen_for_ctrl_c) {
    // Ctrl+C, SIGTERM and SIGHUP only tell the recipe to stop; until its task ends every further
    // one is caught too, so that nothing ends the process while the recipe brings the device
    // back to a safe state.
    // Both races on the `doctor` command's own strand.
    auto finished = task.wait();
    auto listener = ctrl_c_listener();
    auto ended = termination_listener_or_never();
    auto first = co_await (std::move(finished) || std::move(listener) || std::move(ended));
    if (first.index() != 0) {
      if (cancelled) cancelled->store(true);
      // Every listener hears SIGTERM and SIGHUP: the signal itself tells the session's end.
      if (stop_signal() != SIGINT && input_terminated) input_terminated->store(true);
      // Each further signal is answered once, one that came before its wait too.
      std::uint64_t answered = 0;
      for (;;) {
        auto done = task.wait();
        auto again = further_stop_listener(answered);
        auto next = co_await (std::move(done) || std::move(again));
        if (next.index() == 0) break;
        // A listener that cannot register leaves the task to be awaited without it.
        if (!std::get<1>(next)) break;
        answered = further_stops();
        write_to(Stream::Stderr, kBeingMadeSafe);
      }
    }
  }
  // The recipe stops on its own once told to; it is awaited to its end either way.
  co_await task.wait();
  std::optional<std::string> task_error;
  Result<ItemOutcome, std::string> outcome = fail(std::string());
  try {
    outcome = task.take();
  } catch (const std::exception& e) {
    task_error = e.what();
  } catch (...) {
    task_error = "unknown error";
  }
  auto back = take_doctor_device(*slot);
  if (back) close_device_session(*back);
  if (task_error) co_return fail(fmt::format("doctor item task failed: {}", *task_error));
  if (!back) co_return fail(std::move(back.error()));
  co_return outcome;
}

asio::awaitable<CommandResult> run_doctor(RunContext& context, const DoctorArgs& args) {
  if (auto handled = run_doctor_listing(args, context.mode)) {
    CommandResult result = std::move(*handled);
    co_return result;
  }
  if (args.item && *args.item != "default") {
    const DoctorItem* item = find_doctor_item(*args.item);
    // Up to the recipe no listener waits for a stop, but one that comes meanwhile is kept (see
    // `StopGuard`): the steps before the recipe see it (the connect, the prompt), and the
    // recipe's own listener, begun after it, hears it at once, so that the recipe stops by its
    // cancel flag.
    CommandResult result = co_await run_named_item(context, *item, args);
    co_return result;
  }
  CommandResult result = co_await run_until_ctrl_c(run_default_checkup(context, args), context);
  co_return result;
}

}  // namespace ovix::cli::doctor
