/*
 * Turns the calibration's feedback events into progress text and its questions into one-byte
 * answers read from the keyboard. A prompt goes from `tactile_prompt_handler` to
 * `handle_tactile_prompt`, which parses the payload, draws the screen and loops over `read_choice`
 * until a key decides. Keys come through a `KeySource`, so the loops do not depend on a real
 * terminal. While a prompt is open, a helper thread watches the cancellation token and wakes the
 * blocked read through an eventfd.
 */
#include "commands/calib/tactile_prompt.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/interrupt.hpp"
#include "base/text/ascii.hpp"
#include "base/text/trim.hpp"
#include "base/thread_name.hpp"
#include "core/codec/json_text.hpp"
#include "core/documents/documents.hpp"
#include "output/stream.hpp"
#include "platform/console.hpp"

namespace ovix::cli::calib {
namespace {

// These values are what the prompt callback returns to the SDK, so they cannot be renumbered here
// alone. The ready screen gives only continue or abort.
constexpr std::uint8_t kContinue = 0;
constexpr std::uint8_t kRerecord = 1;
constexpr std::uint8_t kAbort = 2;
constexpr std::string_view kNoTerminal =
    "tactile calibration prompts require an interactive terminal; use --non-interactive to "
    "automatically accept "
    "prompts";

void err(std::string_view text) { write_to(Stream::Stderr, text); }

std::string framed_banner(std::string_view title) { return "\n" + tactile_banner(title) + "\n"; }

// Matches the step names the calibration reports; a name not listed gets the general advice at the
// end, so the screen is never without instructions.
std::string_view pose_description(std::string_view name) {
  if (name == "four_finger_L_thumb_in") {
    return "Curl four fingers into an L with the thumb tucked in; keep the fingers relaxed and "
           "avoid contact.";
  }
  if (name == "claw_curl") return "Curl all fingers into a claw and flex repeatedly.";
  if (name == "abduction") return "Spread and close the fingers repeatedly.";
  if (name == "finger_to_palm") {
    return "Move each fingertip toward the palm in turn without touching the palm or other "
           "fingers.";
  }
  return "Follow the named action with relaxed fingers and no squeezing.";
}

// The trimmed, ASCII lower-cased key; none when the reader gave no answer or failed (`answer`
// then holds the prompt's decision).
struct Choice {
  std::optional<std::string> key;
  // With both fields empty the key was unusable and the caller asks again.
  std::optional<std::uint8_t> answer;
};
Choice read_choice(std::string_view prompt, const base::channel::CancellationToken& token,
                   const KeySource& keys) {
  auto read = read_tactile_prompt_key(prompt, keys);
  if (!read) {
    // A woken read means the run was cancelled, so it aborts without an error message.
    if (read.error().kind != PromptFailure::Kind::Woken)
      err("Could not read input: " + read.error().text + "\n");
    return {std::nullopt, kAbort};
  }
  if (!*read) {
    err("Invalid key; please use one of the keys shown.\n");
    return {};
  }
  // Ctrl+C arrives with the text "q": the token is cancelled here first, then the caller's loop
  // answers Abort through its normal "q" branch.
  if ((*read)->interrupted) token.cancel();
  // Enter gives an empty string, which is a valid key and not the same as no key. Upper-case
  // letters work too: "Q" becomes "q".
  return {base::ascii_lower(base::trim_ascii_whitespace((*read)->text)), std::nullopt};
}

std::uint8_t ready_screen(const core::documents::PoseReadyPayload& p,
                          const base::channel::CancellationToken& token, const KeySource& keys) {
  // The index counts from 0 and is widened before 1 is added, so a 32-bit index at its maximum
  // does not wrap to 0.
  err(framed_banner(fmt::format("Action {} / {}: {}", std::uint64_t{p.step_index} + 1, p.step_total,
                                p.step_name)));
  err(std::string(pose_description(p.step_name)) + "\n");
  err(fmt::format("This action will be collected for {:.1f}s.\n", p.seconds_per_pose));
  while (true) {
    Choice c = read_choice("Press Enter when ready, or press q to abort: ", token, keys);
    // Tested first: a missing terminal or failed read has to leave the loop, or the same failure
    // would repeat without end.
    if (c.answer) return *c.answer;
    if (!c.key) continue;
    if (c.key->empty()) return kContinue;
    if (*c.key == "q") return kAbort;
    err("Invalid choice; please use one of the keys shown.\n");
  }
}

}  // namespace

std::string tactile_banner(std::string_view text) {
  const std::string line(60, '=');
  return fmt::format("{}\n{}\n{}", line, text, line);
}

std::string tactile_progress_text(const sdk::FeedbackEvent& e) {
  const std::optional<std::string> state = e.string("state");
  if (!state) return "";
  // Stands in for the name when an event carries none, so the line still reads as a sentence.
  const std::string action = e.string("step_name").value_or("current action");
  if (*state == "collect") {
    const auto elapsed = e.f32("collect_elapsed");
    const auto target = e.f32("collect_target");
    const auto frames = e.u32("frames_collected");
    // The detailed line needs all three figures; if one is absent, the short line is used and no
    // made-up zero is shown.
    if (elapsed && target && frames) {
      // Collection can run past its target: at 5.2s of 5.0s the remaining time shows 0.0s, not
      // -0.2s.
      return fmt::format("Collecting {}: {:.1f}s / {:.1f}s, {:.1f}s remaining, {} frames\n", action,
                         *elapsed, *target, std::max(0.0f, *target - *elapsed), *frames);
    }
    return fmt::format("Collecting {}...\n", action);
  }
  if (*state == "pose_ok") {
    return fmt::format("Collection complete for {}: {} frames\n", action,
                       e.u32("frames_collected").value_or(0));
  }
  if (*state == "check") return framed_banner("Checking collected tactile data");
  if (*state == "train") {
    std::string out;
    const auto epoch = e.u32("epoch");
    // The heading belongs to the start of training only. Epoch 0 or an absent epoch prints it;
    // epoch 1 onwards adds just its own line.
    if (!epoch || *epoch == 0) out = framed_banner("Training tactile model");
    const std::uint32_t at = epoch.value_or(0);
    const std::uint32_t total = e.u32("epoch_total").value_or(0);
    // The subtraction is unsigned, hence the comparison: epoch 5 of 20 leaves 15, while epoch 5
    // with no total gives 0 and not a huge number.
    out += fmt::format("Training model: epoch {} / {}, {} epochs remaining", at, total,
                       total > at ? total - at : 0);
    if (const auto best = e.f32("best_val"))
      out += fmt::format(", best validation loss {:.4f}", *best);
    return out + "\n";
  }
  if (*state == "verify") return framed_banner("Validating tactile model");
  if (*state == "install") return framed_banner("Installing tactile model");
  if (*state == "done") return framed_banner("Tactile calibration complete");
  // States not listed give empty text, which `tactile_progress_line` takes as nothing to write.
  return "";
}

void tactile_progress_line(const sdk::FeedbackEvent& event) {
  const std::string text = tactile_progress_text(event);
  // Once the process is stopping, what the action still reports (a collection that was ending,
  // the next epoch) is not shown: the cancellation notice is the run's last word on its work.
  if (!text.empty() && !interrupted()) err(text);
}

KeySource terminal_keys(int wake_fd) {
  // Both ends must be terminals: standard input to give the key and standard error to show the
  // question.
  return KeySource{
      [] { return platform::is_terminal(STDIN_FILENO) && is_terminal(Stream::Stderr); },
      [wake_fd](std::string_view prompt) { return read_raw_key(prompt, wake_fd, STDIN_FILENO); }};
}

PromptResult<std::optional<TactileKey>> read_tactile_prompt_key(std::string_view prompt,
                                                                const KeySource& keys) {
  // An unset function counts as no terminal; calling an empty `std::function` would throw.
  if (!keys.interactive || !keys.interactive()) {
    return fail(PromptFailure{PromptFailure::Kind::NoTerminal, std::string(kNoTerminal)});
  }
  PromptResult<Key> key = keys.read(prompt);
  // Written before the result is looked at, so an error message also starts on a line of its own.
  err("\n");
  if (!key) {
    PromptFailure failure = std::move(key.error());
    // The reader may find the terminal missing by itself; the text is replaced so that both cases
    // tell the user about --non-interactive.
    if (failure.kind == PromptFailure::Kind::NoTerminal) failure.text = std::string(kNoTerminal);
    return fail(std::move(failure));
  }
  switch (key->kind) {
    case Key::Kind::Enter:
      return std::optional<TactileKey>(TactileKey{});
    case Key::Kind::CtrlC:
      return std::optional<TactileKey>(TactileKey{"q", true});
    case Key::Kind::Char:
      // In raw mode Ctrl+C can arrive as the plain character with code 3, so it is treated like
      // the `CtrlC` kind.
      if (key->text == "\x03") return std::optional<TactileKey>(TactileKey{"q", true});
      return std::optional<TactileKey>(TactileKey{key->text, false});
    default:
      // An empty optional inside a successful result: the read worked, but the key means nothing
      // here, unlike the failures above.
      return std::optional<TactileKey>();
  }
}

// Invalid keys repeat only the question, not the review screen. Re-recording is offered here and
// not on the ready screen, where nothing has been collected yet.
std::uint8_t read_review_choice(const base::channel::CancellationToken& token,
                                const KeySource& keys) {
  while (true) {
    Choice c = read_choice(
        "Press Enter or k to keep and continue, r to re-record, or q to abort: ", token, keys);
    if (c.answer) return *c.answer;
    if (!c.key) continue;
    if (c.key->empty() || *c.key == "k") return kContinue;
    if (*c.key == "r") return kRerecord;
    if (*c.key == "q") return kAbort;
    err("Invalid choice; please use one of the keys shown.\n");
  }
}

std::uint8_t handle_tactile_prompt(const sdk::TactilePrompt& prompt,
                                   const base::channel::CancellationToken& token,
                                   const KeySource& keys) {
  // Explains the problem and supplies the answer, so each unreadable prompt ends in Abort and the
  // calibration does not go on past a question the user never saw.
  const auto cannot_read = [](std::string why) {
    err("Cannot read SDK tactile calibration prompt: " + why + "\n");
    return kAbort;
  };
  if (prompt.name == "pose_ready") {
    auto payload = core::codec::from_json_text<core::documents::PoseReadyPayload>(prompt.data);
    if (!payload)
      return cannot_read("invalid pose_ready prompt payload: " + payload.error().text());
    return ready_screen(*payload, token, keys);
  }
  if (prompt.name == "pose_review") {
    auto payload = core::codec::from_json_text<core::documents::PoseReviewPayload>(prompt.data);
    if (!payload)
      return cannot_read("invalid pose_review prompt payload: " + payload.error().text());
    const auto& p = *payload;
    err(framed_banner(fmt::format("Review action {} / {}: {} ({} frames)",
                                  std::uint64_t{p.step_index} + 1, p.step_total, p.step_name,
                                  p.paired_frames)));
    // An empty list is stated outright, so the user can tell "no warnings" from warnings that were
    // not shown.
    if (p.warnings.empty()) {
      err("Quality warnings: none\n");
    } else {
      std::string list = "Quality warnings:\n";
      for (const std::string& w : p.warnings) list += "  - " + w + "\n";
      err(list);
    }
    return read_review_choice(token, keys);
  }
  return cannot_read("unsupported tactile calibration prompt: " + prompt.name);
}

sdk::PromptCallback tactile_prompt_handler(base::channel::CancellationToken token) {
  return [token](sdk::TactilePrompt prompt) -> std::uint8_t {
    // A new eventfd for each prompt, so a ring meant for one cannot wake the read of the next.
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    // Without an eventfd the prompt is still asked, but there is no ringer thread and no
    // descriptor to wake its read.
    if (wake < 0) return handle_tactile_prompt(prompt, token, terminal_keys(-1));
    // Rings the eventfd once the run is cancelled, until the prompt is answered.
    std::atomic<bool> answered{false};
    // Captures the locals by reference, so it has to be joined before this call returns.
    std::thread ringer([&] {
      base::name_this_thread("tactile-ringer");
      while (!answered.load()) {
        // Waiting in slices of 50 ms lets the thread notice `answered`; after a key the join takes
        // about one slice at most. If the token is cancelled already, it rings straight away.
        if (token.wait_for(std::chrono::milliseconds(50))) {
          const std::uint64_t one = 1;
          (void)!::write(wake, &one, sizeof one);
          // One ring is enough: the eventfd stays readable until its counter is read.
          return;
        }
      }
    });
    const std::uint8_t answer = handle_tactile_prompt(prompt, token, terminal_keys(wake));
    // The order matters: set the flag so the thread can end, join it, and only then close the
    // descriptor. Closing earlier could send the ring to a number that has been reused for
    // something else.
    answered = true;
    ringer.join();
    ::close(wake);
    return answer;
  };
}

sdk::ExecuteBuilder& add_sensitivity_param(sdk::ExecuteBuilder& request,
                                           std::optional<double> sensitivity) {
  // When no value is given the parameter is left out altogether; no default is sent in its place.
  if (sensitivity) request.param("sensitivity", sdk::ActionParamValue::from_f64(*sensitivity));
  return request;
}

}  // namespace ovix::cli::calib
