// The progress lines, the one-key reader and the prompt screens of `calib tactile`, over keys
// the tests script; the report's documents and the outcome mapping.

#include "commands/calib/tactile_prompt.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "commands/calib/tactile.hpp"
#include "commands/calib/tactile_report.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"

namespace ovix::cli::calib {
namespace {

// The rule above and below each heading, shared by the expected texts of the progress lines and of
// the prompt screens.
const std::string kLine(60, '=');

// Builds an event that carries nothing but its state. The cases add fields to it one at a time, so
// each shows which field changes the text.
sdk::FeedbackEvent state_event(std::string_view state) {
  sdk::FeedbackEvent e("calibrate_tactile");
  e.with_string("state", state);
  return e;
}

// Compares the whole text for each event, including the blank line and the two rules around a
// heading, so a missing newline fails too.
TEST(TactileProgressText, EachStateAsTheUserSeesIt) {
  struct Case {
    const char* name;
    sdk::FeedbackEvent event;
    std::string expected;
  };
  // The next three events grow from one another by copy. With only a target the text is the start
  // line; once an elapsed time is present it becomes the running line, here 20.0 - 2.5 = 17.5
  // seconds remaining.
  auto collect = state_event("collect");
  collect.with_string("step_name", "claw_curl").with_f32("collect_target", 20.0f);
  auto collecting = collect;
  collecting.with_f32("collect_elapsed", 2.5f).with_u32("frames_collected", 120);
  // Elapsed time past the target: 20.0 - 21.0 would be -1.0, and the text must say 0.0s remaining.
  auto over = collecting;
  over.with_f32("collect_elapsed", 21.0f);
  // Leaves out the step name, for which the text falls back to "current action". The bare pose_ok
  // case below also leaves out the frame count, which then reads as 0.
  auto ok = state_event("pose_ok");
  ok.with_u32("frames_collected", 90);
  // Epoch 0 is what brings out the training heading; the later epochs print the progress line
  // alone. Without a validation loss the line ends after the remaining epochs.
  auto train0 = state_event("train");
  train0.with_u32("epoch", 0).with_u32("epoch_total", 50);
  // 50 - 3 leaves 47 epochs, and the loss 0.123456 is rounded to four decimals, 0.1235.
  auto train3 = state_event("train");
  train3.with_u32("epoch", 3).with_u32("epoch_total", 50).with_f32("best_val", 0.123456f);
  // An epoch beyond the total. Both are unsigned, so a plain 5 - 7 would wrap round to a huge
  // count; the text must say 0 remaining.
  auto beyond = state_event("train");
  beyond.with_u32("epoch", 7).with_u32("epoch_total", 5);
  // The last two cases, a state without a text and an event with no state at all, must give an
  // empty string, so nothing is printed for them.
  const std::vector<Case> cases = {
      {"collect start", collect, "Collecting claw_curl...\n"},
      {"collecting", collecting,
       "Collecting claw_curl: 2.5s / 20.0s, 17.5s remaining, 120 frames\n"},
      {"over time", over, "Collecting claw_curl: 21.0s / 20.0s, 0.0s remaining, 120 frames\n"},
      {"pose ok, no name", ok, "Collection complete for current action: 90 frames\n"},
      {"pose ok, no frames", state_event("pose_ok"),
       "Collection complete for current action: 0 frames\n"},
      {"check", state_event("check"),
       "\n" + kLine + "\nChecking collected tactile data\n" + kLine + "\n"},
      {"train start", train0,
       "\n" + kLine + "\nTraining tactile model\n" + kLine +
           "\nTraining model: epoch 0 / 50, 50 epochs remaining\n"},
      {"train epoch", train3,
       "Training model: epoch 3 / 50, 47 epochs remaining, best validation loss 0.1235\n"},
      {"train beyond", beyond, "Training model: epoch 7 / 5, 0 epochs remaining\n"},
      {"verify", state_event("verify"),
       "\n" + kLine + "\nValidating tactile model\n" + kLine + "\n"},
      {"install", state_event("install"),
       "\n" + kLine + "\nInstalling tactile model\n" + kLine + "\n"},
      {"done", state_event("done"),
       "\n" + kLine + "\nTactile calibration complete\n" + kLine + "\n"},
      {"other", state_event("waiting"), ""},
      {"no state", sdk::FeedbackEvent("calibrate_tactile"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tactile_progress_text(c.event), c.expected) << c.name;
}

// Keys from a script; an exhausted script fails the read (the test would otherwise hang).
struct ScriptedKeys {
  // Holds results rather than plain keys, so a script can also contain a failed read, such as the
  // woken one below.
  std::deque<PromptResult<Key>> keys;
  // What the source answers when asked whether there is a terminal; set to false to test the
  // refusal.
  bool terminal = true;
  // Both callables capture this object by pointer, so it must outlive the source made from it.
  // Each read takes one key from the front, so a test can tell from the answers how many keys were
  // used.
  KeySource source() {
    return {[this] { return terminal; },
            [this](std::string_view prompt) -> PromptResult<Key> {
              // The prompt goes to the captured stream, as a real reader would show it. The
              // expected texts can then count how often the user was asked.
              write_to(Stream::Stderr, prompt);
              if (keys.empty()) return fail(PromptFailure{PromptFailure::Kind::Io, "end of input"});
              // The key is moved out before the pop, which destroys the element at the front.
              auto k = std::move(keys.front());
              keys.pop_front();
              return k;
            }};
  }
};
// A typed character carries its text; control characters can be given this way too, as in "\x03".
Key ch(std::string text) { return Key{Key::Kind::Char, std::move(text)}; }
// A key known by its kind alone, with no text.
Key named(Key::Kind kind) { return Key{kind, {}}; }

// Checks how one key press becomes an answer, and that nothing is read when there is no terminal.
TEST(TactilePromptKey, KeysAnswersAndTheTerminalCheck) {
  struct Case {
    const char* name;
    PromptResult<Key> key;
    // An absent text differs from an empty one: Enter is an answer with empty text, while an arrow
    // or Escape is no answer at all.
    std::optional<std::string> text;  // none: no answer
    // Tells Ctrl+C from a typed q, since both give the text "q".
    bool interrupted = false;
  };
  // Ctrl+C may arrive as its own kind of key or as the character 0x03; both must give the same
  // interrupted answer.
  const std::vector<Case> cases = {
      {"enter", named(Key::Kind::Enter), ""},
      {"char", ch("K"), "K"},
      {"ctrl-c key", named(Key::Kind::CtrlC), "q", true},
      {"ctrl-c char", ch("\x03"), "q", true},
      {"arrow", named(Key::Kind::Up), std::nullopt},
      {"escape", named(Key::Kind::Escape), std::nullopt},
  };
  for (const Case& c : cases) {
    std::string err;
    // Declared after the string it fills, so it is destroyed first, while that string still
    // exists.
    StreamCapture capture(Stream::Stderr, err);
    ScriptedKeys keys{{c.key}};
    auto answer = read_tactile_prompt_key("Press: ", keys.source());
    // The answer has two layers: the outer result says whether the read worked, the inner optional
    // whether the key means anything. An arrow passes here and is empty inside.
    ASSERT_TRUE(answer) << c.name;
    // The scripted source writes only the prompt, so the newline comes from the function under
    // test, and it must follow unanswered keys as well.
    EXPECT_EQ(err, "Press: \n") << c.name;
    ASSERT_EQ(answer->has_value(), c.text.has_value()) << c.name;
    // The assertion before this has shown that both optionals agree, so the dereference below is
    // valid whenever a text is expected.
    if (c.text) {
      EXPECT_EQ((*answer)->text, *c.text) << c.name;
      EXPECT_EQ((*answer)->interrupted, c.interrupted) << c.name;
    }
  }
  std::string err;
  StreamCapture capture(Stream::Stderr, err);
  // No keys and no terminal. The source writes the prompt on each read, so the empty output
  // checked below proves that the terminal is asked about before any read.
  ScriptedKeys none{{}, false};
  auto refused = read_tactile_prompt_key("Press: ", none.source());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "tactile calibration prompts require an interactive terminal; use --non-interactive to "
            "automatically "
            "accept prompts");
  EXPECT_EQ(err, "") << "nothing is asked without a terminal";
}

// The step index counts from 0 and is shown from 1, so index 0 of 4 appears as "Action 1 / 4". The
// whole number 5 is shown as "5.0s".
const std::string kReady =
    R"({"step_index":0,"step_total":4,"step_name":"claw_curl","seconds_per_pose":5})";
// Index 2 is shown as action 3, and the empty warnings list as "Quality warnings: none".
const std::string kReview =
    R"({"step_index":2,"step_total":4,"step_name":"abduction","paired_frames":88,"warnings":[]})";
const std::string kReadyPrompt = "Press Enter when ready, or press q to abort: ";
const std::string kReviewPrompt =
    "Press Enter or k to keep and continue, r to re-record, or q to abort: ";
// Answers a typed character that the screen does not offer.
const std::string kInvalidChoice = "Invalid choice; please use one of the keys shown.\n";
// Answers a key that gives no text at all, such as an arrow.
const std::string kInvalidKey = "Invalid key; please use one of the keys shown.\n";

// Runs each screen from its header to the final answer and compares everything written, the
// returned code and the state of the token.
TEST(TactilePromptScreens, KeysOfTheReadyAndReviewScreens) {
  struct Case {
    const char* name;
    std::string kind, payload;
    // The keys pressed, in order. An empty list makes the first read fail.
    std::vector<PromptResult<Key>> keys;
    // The code handed back for the prompt: 0 to go on, 1 to record the pose again, 2 to abort.
    std::uint8_t answer;
    std::string prompts;  // what follows the screen's header
    // Set for Ctrl+C only. A typed q also answers 2, but it must leave the token uncancelled.
    bool cancels = false;
  };
  // What one wrong character costs on the ready screen: the prompt, its newline and the message,
  // after which the prompt is shown again. Two wrong keys before q therefore give this text twice.
  const std::string ready_invalid = kReadyPrompt + "\n" + kInvalidChoice;
  // Letters work in either case, and k and r are choices on the review screen only. The last two
  // cases are failed reads: an input error is reported, a woken read ends without a message, and
  // both answer 2 without cancelling the token.
  const std::vector<Case> cases = {
      {"ready enter", "pose_ready", kReady, {named(Key::Kind::Enter)}, 0, kReadyPrompt + "\n"},
      {"ready space", "pose_ready", kReady, {ch(" ")}, 0, kReadyPrompt + "\n"},
      {"ready Q", "pose_ready", kReady, {ch("Q")}, 2, kReadyPrompt + "\n"},
      {"ready k and r are invalid",
       "pose_ready",
       kReady,
       {ch("k"), ch("r"), ch("q")},
       2,
       ready_invalid + ready_invalid + kReadyPrompt + "\n"},
      {"ready arrow",
       "pose_ready",
       kReady,
       {named(Key::Kind::Left), ch("q")},
       2,
       kReadyPrompt + "\n" + kInvalidKey + kReadyPrompt + "\n"},
      {"ready ctrl-c",
       "pose_ready",
       kReady,
       {named(Key::Kind::CtrlC)},
       2,
       kReadyPrompt + "\n",
       true},
      {"review enter", "pose_review", kReview, {named(Key::Kind::Enter)}, 0, kReviewPrompt + "\n"},
      {"review K", "pose_review", kReview, {ch("K")}, 0, kReviewPrompt + "\n"},
      {"review R", "pose_review", kReview, {ch("R")}, 1, kReviewPrompt + "\n"},
      {"review q", "pose_review", kReview, {ch("q")}, 2, kReviewPrompt + "\n"},
      {"review other",
       "pose_review",
       kReview,
       {ch("x"), ch("k")},
       0,
       kReviewPrompt + "\n" + kInvalidChoice + kReviewPrompt + "\n"},
      {"review ctrl-c char", "pose_review", kReview, {ch("\x03")}, 2, kReviewPrompt + "\n", true},
      {"read failure",
       "pose_review",
       kReview,
       {},
       2,
       kReviewPrompt + "\nCould not read input: end of input\n"},
      {"woken",
       "pose_ready",
       kReady,
       {fail(PromptFailure{PromptFailure::Kind::Woken, "woken"})},
       2,
       kReadyPrompt + "\n"},
  };
  // The header comes before the prompts and only once, even when wrong keys repeat the prompt. The
  // instruction line belongs to claw_curl; another test below shows the general one.
  const std::string ready_header = "\n" + kLine + "\nAction 1 / 4: claw_curl\n" + kLine +
                                   "\nCurl all fingers into a claw and flex repeatedly.\n"
                                   "This action will be collected for 5.0s.\n";
  const std::string review_header = "\n" + kLine +
                                    "\nReview action 3 / 4: abduction (88 frames)\n" + kLine +
                                    "\nQuality warnings: none\n";
  for (const Case& c : cases) {
    std::string err;
    StreamCapture capture(Stream::Stderr, err);
    // Copies the case's keys into a queue, because reading uses them up while the case itself is
    // const.
    ScriptedKeys keys{{c.keys.begin(), c.keys.end()}};
    // A new token for each case, so a cancellation by one Ctrl+C case cannot show up in the next.
    // It is read again after the call, so a cancellation has to be visible through the caller's
    // own token.
    base::channel::CancellationToken token;
    EXPECT_EQ(handle_tactile_prompt({c.kind, c.payload}, token, keys.source()), c.answer) << c.name;
    EXPECT_EQ(err, (c.kind == "pose_ready" ? ready_header : review_header) + c.prompts) << c.name;
    EXPECT_EQ(token.is_cancelled(), c.cancels) << c.name;
  }
}

// Covers the warning list, the payloads that cannot be used and a pose name without an instruction
// of its own.
TEST(TactilePromptScreens, WarningsAndUnreadablePrompts) {
  {
    std::string err;
    StreamCapture capture(Stream::Stderr, err);
    ScriptedKeys keys{{ch("k")}};
    const std::string payload =
        R"({"step_index":0,"step_total":4,"step_name":"finger_to_palm","paired_frames":3,"warnings":["a","b"]})";
    // Warnings do not change the choices: k still keeps the recording.
    EXPECT_EQ(handle_tactile_prompt({"pose_review", payload}, {}, keys.source()), 0);
    // Each warning has a line of its own under the heading, in the order of the payload.
    EXPECT_NE(err.find("(3 frames)\n" + kLine + "\nQuality warnings:\n  - a\n  - b\n"),
              std::string::npos)
        << err;
  }
  struct Case {
    // Only the beginning of the line is compared, since the text of the decoding error may follow
    // it.
    std::string kind, payload, line_start;
  };
  // An unknown kind of prompt, a payload without seconds_per_pose, and text that is not complete
  // JSON. Each has to end in an answer, because the calibration is waiting for one.
  const std::vector<Case> cases = {
      {"pose_pause", "{}",
       "Cannot read SDK tactile calibration prompt: unsupported tactile calibration prompt: "
       "pose_pause\n"},
      {"pose_ready", R"({"step_index":0,"step_total":4,"step_name":"claw_curl"})",
       "Cannot read SDK tactile calibration prompt: invalid pose_ready prompt payload: "},
      {"pose_review", "[",
       "Cannot read SDK tactile calibration prompt: invalid pose_review prompt payload: "},
  };
  for (const Case& c : cases) {
    std::string err;
    StreamCapture capture(Stream::Stderr, err);
    ScriptedKeys keys;
    // A prompt that cannot be read is answered with 2, abort, rather than by going on without the
    // user having seen it.
    EXPECT_EQ(handle_tactile_prompt({c.kind, c.payload}, {}, keys.source()), 2) << c.kind;
    EXPECT_TRUE(err.starts_with(c.line_start)) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
  }
  std::string err;
  StreamCapture capture(Stream::Stderr, err);
  ScriptedKeys keys{{named(Key::Kind::Enter)}};
  // The name "wave" has no instruction of its own, so the general sentence is shown. The value
  // 2.25 lies exactly between two one-decimal numbers and is formatted to the even digit, 2.2.
  const std::string other =
      R"({"step_index":4,"step_total":5,"step_name":"wave","seconds_per_pose":2.25})";
  EXPECT_EQ(handle_tactile_prompt({"pose_ready", other}, {}, keys.source()), 0);
  EXPECT_NE(err.find("Action 5 / 5: wave\n" + kLine +
                     "\nFollow the named action with relaxed fingers and no "
                     "squeezing.\nThis action will be collected for 2.2s.\n"),
            std::string::npos)
      << err;
}

// Renders one report both as JSON and as tables, first without the optional values and then with
// them.
TEST(TactileReport, DocumentsAndHumanForm) {
  CalibrationReport r;
  r.sn = "ZG1";
  r.result.poses_collected = 4;
  // Listed with claw_curl first, yet both forms below must show abduction first, so the output
  // order is by name and not by insertion.
  r.result.frames_per_pose = {{"claw_curl", 70}, {"abduction", 60}};
  r.result.epochs = 3;
  // JSON has no way to write a number that is not finite, so the compact document must show null
  // here.
  r.result.best_val_loss = NAN;
  r.result.alive_taxels = 700;
  // The JSON form keeps 5.26 as it is, while the table rounds it to 5.3%.
  r.result.dead_pct = 5.26;
  r.result.installed = true;
  auto compact = report_text(OutputMode::Jsonl, r);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact,
            R"({"success":true,"sn":"ZG1","poses_collected":4,"frames_per_pose":{"abduction":60,)"
            R"("claw_curl":70},"epochs":3,"best_val_loss":null,"alive_taxels":700,"dead_pct":5.26,)"
            R"("installed":true,"model_dir":null,"verified_alive_taxels":null})");
  // The table is searched for pieces of text rather than compared whole, so its borders and
  // spacing can change without failing this test.
  const std::string human = human_text(r);
  EXPECT_TRUE(human.starts_with("Tactile calibration succeeded for Ovix Glove ZG1\n")) << human;
  EXPECT_NE(human.find("Dead %"), std::string::npos);
  EXPECT_NE(human.find("5.3%"), std::string::npos) << human;  // one decimal
  EXPECT_EQ(human.find("Verified Alive"), std::string::npos) << "absent: no column";
  EXPECT_EQ(human.find("Model Dir"), std::string::npos);
  EXPECT_LT(human.find("abduction"), human.find("claw_curl"));
  // With a value present, the column that was missing above must appear.
  r.result.verified_alive_taxels = 690;
  r.result.model_dir = "/m";
  EXPECT_NE(human_text(r).find("Verified Alive"), std::string::npos);
}

// Follows a finished calibration through its two checks: decoding the result document, and mapping
// the action's outcome to success, cancellation or failure.
TEST(TactileReport, ResultDecodingAndOutcomes) {
  EXPECT_EQ(tactile_calibration_report("S", std::nullopt).error().text(),
            "SDK tactile calibration completed without result data");
  // An empty object is valid JSON but lacks the required members, so it fails in decoding, with a
  // different message from an absent document.
  EXPECT_TRUE(tactile_calibration_report("S", "{}").error().text().starts_with(
      "SDK returned invalid tactile calibration data: "));
  // A null for an optional member is accepted and leaves it empty, as verified_alive_taxels shows.
  auto ok = tactile_calibration_report(
      "S",
      R"({"poses_collected":4,"frames_per_pose":{"b":2,"a":1},"epochs":3,"best_val_loss":0.5,)"
      R"("alive_taxels":7,"dead_pct":1.0,"installed":false,"model_dir":"/r/trained_model","verified_alive_taxels":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->sn, "S");
  // The document has no such member; the value is the report's own default.
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->result.model_dir, "/r/trained_model");
  EXPECT_FALSE(ok->result.verified_alive_taxels);

  using Outcome = Result<sdk::ActionOutcome, sdk::SdkError>;
  // A successful outcome passes whatever text it carries; the "{}" that fails decoding above is
  // not looked at here.
  EXPECT_TRUE(tactile_outcome(
      Outcome(sdk::ActionOutcome(sdk::TextActionOutcome{"calibrate_tactile", "{}"}))));
  // Two different texts under the same code must give the same failure, so the code decides and
  // not the wording.
  for (const char* text : {"calibrate_tactile aborted by user", "calibrate_tactile cancelled"}) {
    auto cancelled = tactile_outcome(
        Outcome(fail(sdk::SdkError::execute_error("calibrate_tactile", 0x4103, text))));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), "tactile calibration cancelled");
  }
  // The neighbouring code 0x4104 is an ordinary failure and keeps the error's own text behind the
  // context.
  auto other = tactile_outcome(
      Outcome(fail(sdk::SdkError::execute_error("calibrate_tactile", 0x4104, "x"))));
  EXPECT_EQ(other.error().text(),
            "tactile calibration failed: Execute error [calibrate_tactile] (0x4104): x");
  // An error of another kind is a failure as well, even though it names the same action.
  auto internal = tactile_outcome(
      Outcome(fail(sdk::SdkError::internal("calibrate_tactile: dataset check failed: e"))));
  EXPECT_EQ(
      internal.error().text(),
      "tactile calibration failed: Internal error: calibrate_tactile: dataset check failed: e");
}

// Compares the full banner once, then only its end, where asking the user and accepting
// automatically differ.
TEST(TactileCommand, BannerAndTheSensitivityParameter) {
  CalibrateArgs args;
  args.seconds = 2;
  args.epochs = 3;
  args.non_interactive = true;
  EXPECT_EQ(tactile_command_banner("ZG1", args),
            "Ovix Glove tactile calibration\n  device serial number: ZG1\n  operation: collect "
            "four guided actions, "
            "check data, train, and verify the model\n  collection time per action: 2.0s\n  "
            "training epochs: 3\n"
            "  install model: true\n  prompts: automatically accepted (--non-interactive)\n  "
            "abort: press Ctrl+C\n");
  args.non_interactive = false;
  // Starting the match at the install line proves that the "prompts:" line is gone, since the
  // abort line must follow directly. That line now offers q, which makes sense only where prompts
  // are shown.
  EXPECT_TRUE(
      tactile_command_banner("ZG1", args)
          .ends_with("  install model: true\n  abort: type q at a prompt, or press Ctrl+C\n"));
}

}  // namespace
}  // namespace ovix::cli::calib
