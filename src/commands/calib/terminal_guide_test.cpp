/*
 * Tests the terminal guide by recording the exact bytes it writes. Events go through
 * build_guide_view into a TerminalGuideRenderer, whose write and size callbacks belong to a
 * FakeTerminal, so a test can change the size or make writes fail between two calls. The expected
 * erase sequences depend on the number of rows the previous block took, so the order of the render
 * and finish calls within a test matters. The wrapping, the progress cells, the detail lines and
 * the pose pictures are also tested directly.
 */
#include "commands/calib/terminal_guide.hpp"

#include <gtest/gtest.h>

#include "cli/theme.hpp"
#include "commands/calib/pose_art.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "support/env.hpp"
#include "support/terminal_text.hpp"

namespace ovix::cli::calib {
namespace {

// The index counts from 0, so index 2 appears as "Step 3/6" in the expected texts.
sdk::FeedbackEvent guide_event(std::string_view state, std::uint32_t index,
                               std::string_view name = "pinch_index") {
  sdk::FeedbackEvent e("calibrate");
  e.with_string("state", state)
      .with_u32("step_index", index)
      .with_u32("step_total", 6)
      .with_string("step_name", name);
  return e;
}

// A terminal of a given size: everything written to it.
struct FakeTerminal {
  // Read afresh each time the renderer asks, so a change to it takes effect at the next drawing.
  TerminalFacts facts;
  std::string written;
  // Makes each write report failure, although the text is still recorded.
  bool broken = false;

  // The callbacks capture this object by pointer, so the terminal must stay in place for as long
  // as the renderer is used.
  TerminalGuideRenderer renderer(std::optional<unsigned> side = 0u) {
    return TerminalGuideRenderer(
        [this](std::string_view t) {
          written.append(t);
          return !broken;
        },
        [this] { return facts; }, side);
  }
};

class TerminalGuide : public ::testing::Test {
 protected:
  // Fixes colour and symbols, so the expected bytes do not depend on the environment the tests run
  // in.
  void SetUp() override {
    apply_no_color();
    set_unicode_symbols(true);
  }
  void TearDown() override { reset_unicode_symbols(); }
  // A member, so NO_COLOR is already set when SetUp applies it.
  test::ScopedEnv plain_{"NO_COLOR", "1"};
};

TEST_F(TerminalGuide, TheProgressBarHasItsCellsByWidth) {
  // Builds the expected bar independently of the code under test: the filled cells first, blanks
  // only between cells.
  const auto cells = [](std::size_t filled, std::size_t total) {
    std::string out;
    for (std::size_t i = 0; i < total; ++i)
      out += std::string(i ? " " : "") + (i < filled ? "\u25a0" : "\u25a1");
    return out;
  };
  // Each entry holds the columns, the share, the filled cells and all cells. The pairs 100 and 99,
  // and 70 and 69, sit on either side of a change in bar length; shares of 2.0 and -1.0 must act
  // as 1 and 0.
  const std::tuple<std::size_t, float, std::size_t, std::size_t> cases[] = {
      {100, 0.5f, 8, 16}, {99, 0.5f, 5, 9},  // 4.5 cells round half away from zero
      {70, 1.0f, 9, 9},   {69, 0.1f, 1, 5},  // 0.5 cell rounds up
      {69, 0.0f, 0, 5},   {120, 2.0f, 16, 16}, {0, -1.0f, 0, 5},
  };
  for (const auto& [columns, share, filled, total] : cases) {
    EXPECT_EQ(guide_progress_cells(share, columns), cells(filled, total))
        << columns << " columns, " << share;
  }
}

TEST_F(TerminalGuide, RowsOfWrappedLines) {
  EXPECT_EQ(wrapped_line_count("", 80), 1u);
  EXPECT_EQ(wrapped_line_count("abc\n\nde", 2), 4u);  // 2 + 1 + 1
  // Starts from 3 rows already counted: 160 columns fill exactly two rows of 80, so the result is
  // 5.
  EXPECT_EQ(wrapped_line_count(std::string(160, 'x'), 80, 3), 5u);
  // A single column more than two full rows opens a third.
  EXPECT_EQ(wrapped_line_count(std::string(161, 'x'), 80), 3u);
  EXPECT_EQ(wrapped_line_count("\u25a0\u25a0\u25a0", 1), 3u);  // a width below 2 counts as 1
  EXPECT_EQ(wrapped_line_count("\x1b[1mab\x1b[0m", 2), 1u);    // escapes take no columns
}

// Checks when a picture is drawn, when it is refused for lack of room, and when a pose has none.
TEST_F(TerminalGuide, TheGuideShowsOnlyOnALargeEnoughTerminal) {
  const TerminalFacts large{120, 40, false, false};
  PoseArt art = pose_art("pinch_index", 0, 4, large);
  ASSERT_EQ(art.kind, PoseArt::Kind::Drawing);
  EXPECT_EQ(art.drawing.find('\x1b'), std::string::npos) << "no colour: the plain drawing";
  EXPECT_NE(pose_art("pinch_index", 1, 4, large).drawing, art.drawing)
      << "the other hand is mirrored";
  TerminalFacts coloured = large;
  coloured.colour = true;
  EXPECT_NE(pose_art("pinch_index", 0, 4, coloured).drawing.find("\x1b[38;2;39;116;219m"),
            std::string::npos);

  // Each entry fails in one respect. The sizes sit just below the limits: 80 columns where 81 are
  // needed, 37 rows where 38 are needed.
  const std::pair<TerminalFacts, const char*> small[] = {
      {{80, 40, false, false}, "80 columns"},
      {{120, 37, false, false}, "37 rows"},
      {{120, 40, true, false}, "TERM=dumb"},
      {{std::nullopt, std::nullopt, false, false}, "no terminal size"},
  };
  for (const auto& [facts, why] : small) {
    const PoseArt hidden = pose_art("flat_open", 0, 4, facts);
    EXPECT_EQ(hidden.kind, PoseArt::Kind::TooSmall) << why;
    // The required size is filled in even when the terminal's own size is unknown, because the
    // notice shown to the user quotes it.
    EXPECT_EQ(hidden.width, 81u);
    EXPECT_EQ(hidden.height, 38u);
  }
  // Having no picture is a different result from lack of room: the renderer then shows neither a
  // picture nor a notice, as enlarging the terminal would not help.
  EXPECT_EQ(pose_art("thumb_to_index_dip", 0, 4, large).kind, PoseArt::Kind::NoArt);
  EXPECT_EQ(pose_art("Flat_open", 0, 4, large).kind, PoseArt::Kind::NoArt)
      << "names compare exactly";
}

TEST_F(TerminalGuide, EachDrawingFitsTheGuide) {
  // Far larger than needed, so a picture missing here cannot be due to the size.
  const TerminalFacts large{200, 100, false, true};
  for (std::string_view pose : {"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                                "four_finger_bend_90", "flat_open"}) {
    for (unsigned side : {0u, 1u}) {
      // The widths are measured without colour, because escape sequences would upset the count of
      // three bytes per cell.
      TerminalFacts plain = large;
      plain.colour = false;
      const PoseArt art = pose_art(pose, side, 4, plain);
      ASSERT_EQ(art.kind, PoseArt::Kind::Drawing) << pose;
      std::size_t lines = 0;
      std::size_t at = 0;
      // Splits the lines the same way as the renderer, including an empty last one after a
      // trailing newline.
      while (at <= art.drawing.size()) {
        const std::size_t end = art.drawing.find('\n', at);
        const std::string line = art.drawing.substr(at, end == std::string::npos ? end : end - at);
        ++lines;
        // Braille cells are three bytes each.
        EXPECT_LE(line.size() / 3, 55u) << pose << " line " << lines;
        // Braille patterns are encoded in UTF-8 with 0xE2 as the first byte. Stepping by three
        // checks the start of each cell, and an ordinary blank or letter would fail.
        for (std::size_t i = 0; i + 2 < line.size(); i += 3) {
          EXPECT_EQ(static_cast<unsigned char>(line[i]), 0xE2u) << pose;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
      EXPECT_GE(lines, 18u) << pose;
      EXPECT_LE(lines, 29u) << pose;
      EXPECT_NE(pose_art(pose, side, 4, large).drawing.find("\x1b[38;2;39;116;219m"),
                std::string::npos)
          << pose << ": the part the pose is about is coloured";
    }
  }
}

// Follows one renderer from the first drawing through a redraw to a finished step, then a second
// one through a change of step and a failed write.
TEST_F(TerminalGuide, TheBlockIsRedrawnInPlaceAndLeavesAFinishedLinePerPose) {
  FakeTerminal term{{80, 40, false, false}};
  TerminalGuideRenderer r = term.renderer();
  auto holding = guide_event("waiting_stable", 0, "flat_open");
  holding.with_f32("hold_elapsed", 0.5f).with_f32("hold_target", 1.0f);
  ASSERT_TRUE(r.render(build_guide_view(holding)));
  // 80 columns: the guide is hidden with its notice, the bar has 9 cells.
  EXPECT_EQ(term.written,
            "\u25c6  Step 1/6 \u00b7 Flat open hand \u00b7 Straighten all fingers, palm flat, "
            "wrist still.\n"
            "\u2502  \n"
            "\u2502  GUIDE HIDDEN Enlarge the terminal to at least 81 columns \u00d7 38 rows and "
            "rerun ovix calib "
            "hand-model to view the gesture guide.\n"
            "\u2502  \n"
            "\u2502  Hold still \u00b7 0.5/2.0s  \u25a0 \u25a0 \u25a1 \u25a1 \u25a1 \u25a1 \u25a1 "
            "\u25a1 \u25a1\n");
  // The next event erases the six rows the block took (the notice wraps once at 80 columns).
  term.written.clear();
  // The same view again: even an unchanged block is erased and drawn anew.
  ASSERT_TRUE(r.render(build_guide_view(holding)));
  EXPECT_TRUE(
      term.written.starts_with("\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b["
                               "1A\x1b[2K\x1b[1A\x1b[2K\r\u25c6  Step 1/6"))
      << term.written;
  // The pose done: the block goes, the finished line stays.
  term.written.clear();
  // The finished line is written by render on the done event; finish is not needed for it.
  ASSERT_TRUE(r.render(build_guide_view(guide_event("done", 0, "flat_open"))));
  EXPECT_TRUE(term.written.ends_with("\r\u25c6  Step 1/6 finished \u00b7 Flat open hand\n"))
      << term.written;
  EXPECT_FALSE(r.block_shown());
  // The next pose at 100 columns: 16 cells; no picture for an unknown side.
  term.facts.columns = 100;
  // A second renderer with its own state: it knows of no block, so its output begins without
  // erasing. With the side unknown there is no picture and no notice, which leaves a block of two
  // rows.
  TerminalGuideRenderer unknown = term.renderer(std::nullopt);
  term.written.clear();
  ASSERT_TRUE(unknown.render(build_guide_view(guide_event("waiting_movement", 1))));
  EXPECT_EQ(
      term.written,
      "\u25c6  Step 2/6 \u00b7 Pinch thumb + index \u00b7 Touch thumb tip to index fingertip.\n"
      "\u2502  Open your palm, then move into the pose  \u25a1 \u25a1 \u25a1 \u25a1 \u25a1 \u25a1 "
      "\u25a1 \u25a1 "
      "\u25a1 \u25a1 \u25a1 \u25a1 \u25a1 \u25a1 \u25a1 \u25a1\n");
  // A new step closes the shown one first.
  term.written.clear();
  // No done event came for step 2, so the change of index itself has to close it. Its two rows are
  // erased, and the line that stays must name the old pose.
  ASSERT_TRUE(unknown.render(build_guide_view(guide_event("waiting_movement", 2, "pinch_middle"))));
  EXPECT_TRUE(term.written.starts_with(
      "\x1b[1A\x1b[2K\x1b[1A\x1b[2K\r\u25c6  Step 2/6 finished \u00b7 Pinch thumb + "
      "index\n\u25c6  Step 3/6"))
      << term.written;
  // A failed write is reported.
  term.broken = true;
  EXPECT_FALSE(unknown.render(build_guide_view(guide_event("collecting", 2, "pinch_middle"))));
}

// Colour off and on: the same screen, with colour only styled (no style shown as text), and the
// outside text of a hint made visible (no raw control byte) either way.
TEST_F(TerminalGuide, ColourOnAddsOnlyStyles) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour on" : "colour off");
    // The switch for each stream and the terminal's own colour fact are set together, so that text
    // and picture agree.
    set_colour_enabled(Stream::Stderr, colour);
    set_colour_enabled(Stream::Stdout, colour);
    FakeTerminal term{{120, 40, false, colour}};
    TerminalGuideRenderer r = term.renderer();
    HandModelGuideView view = build_guide_view(guide_event("waiting_stable", 1, "pinch_index"));
    // The hint carries a clear-screen sequence, a bell and the control character U+009B. Its
    // "motion:" prefix makes sure that it is shown among the detail lines.
    view.hints = {"motion: hand \x1b[2Jis\x07 moving \xc2\x9b too much"};
    ASSERT_TRUE(r.render(view));
    ASSERT_TRUE(r.render(build_guide_view(guide_event("done", 1, "pinch_index"))));
    EXPECT_EQ(test::screen_fault(term.written), "");
    EXPECT_EQ(term.written.find("\x1b[2J"), std::string::npos)
        << "the hint's sequence reached the terminal";
    // The bell must appear as the four visible characters \x07, which proves that the hint was
    // shown and not just dropped.
    EXPECT_NE(test::without_styles(term.written).find("is\\x07 moving"), std::string::npos)
        << term.written;
    // Compares two truth values, so it fails both when colour is missing with colour on and when
    // it leaks out with colour off.
    EXPECT_EQ(term.written.find("\x1b[38;") != std::string::npos, colour)
        << "styled exactly with colour on";
  }
  // TearDown resets only the symbols, so the colour switches are put back here.
  set_colour_enabled(Stream::Stderr, false);
  set_colour_enabled(Stream::Stdout, false);
}

TEST_F(TerminalGuide, DetailLinesKeepToFourRows) {
  // Hints and rows are then set by hand, which keeps the expected lines independent of how a view
  // is built from an event.
  HandModelGuideView view = build_guide_view(guide_event("waiting_stable", 0));
  view.hints = {"motion: hand is moving too much; hold wrist and fingers still"};
  for (int i = 0; i < 3; ++i) {
    GuideMetricRow row;
    // The values 10, 11 and 12 lie above the maximum of 5. The ok flag is left at its default, and
    // the lines below show that this counts as not ok.
    row.value = 10 + i;
    row.min = 0;
    row.max = 5;
    row.scope = "index";
    row.label = "gap";
    row.unit = "mm";
    view.rows.push_back(row);
  }
  // Wide enough: the motion line and the three rows.
  EXPECT_EQ(
      guide_detail_lines(view, 200, false),
      (std::vector<std::string>{
          "ADJUST motion: hand is moving too much; hold wrist and fingers still",
          "ADJUST index \u00b7 gap: 10.0mm / 0.0\u20135.0mm \u00b7 adjust the current pose",
          "ADJUST index \u00b7 gap: 11.0mm / 0.0\u20135.0mm \u00b7 adjust the current pose",
          "ADJUST index \u00b7 gap: 12.0mm / 0.0\u20135.0mm \u00b7 adjust the current pose"}));
  // At 40 columns each line takes two rows: two lines fit.
  EXPECT_EQ(guide_detail_lines(view, 40, false).size(), 2u);
  // All rows ok and no motion hint: the first row alone.
  for (auto& row : view.rows) row.ok = true;
  view.hints.clear();
  // There are three rows, but one is enough to show that the pose is being measured.
  EXPECT_EQ(guide_detail_lines(view, 200, false),
            std::vector<std::string>{"OK index \u00b7 gap: 10.0mm / 0.0\u20135.0mm"});
  // No rows: every hint as an adjust line.
  view.rows.clear();
  // Without the "motion:" prefix this hint is passed over at first; it appears only because
  // nothing else is left to show.
  view.hints = {"pose: not inside target; adjust the current pose"};
  EXPECT_EQ(guide_detail_lines(view, 200, false),
            std::vector<std::string>{"ADJUST pose: not inside target; adjust the current pose"});
}

// Checks the closing lines with and without a block on the screen, and that a second call stays
// silent.
TEST_F(TerminalGuide, ClosingLinesByOutcome) {
  struct Case {
    GuideOutcome outcome;
    // Whether a block is on the screen when the attempt ends. Without one, success and
    // cancellation print nothing, while a failure still prints its general line.
    bool shown;
    std::string tail;
  };
  // The text with 0x4101 is treated as a timeout and gets the advice on adjusting the pose;
  // "device lost" gets the plain failure lines.
  const Case cases[] = {
      {{GuideOutcome::Kind::Success, {}},
       true,
       "\u25c6  Step 3/6 finished \u00b7 Pinch thumb + middle\n"},
      {{GuideOutcome::Kind::Success, {}}, false, ""},
      {{GuideOutcome::Kind::Cancelled, {}}, true, "\u25a0  Calibration cancelled\n"},
      {{GuideOutcome::Kind::Cancelled, {}}, false, ""},
      {{GuideOutcome::Kind::Failure, "error 0x4101: pose not reached"},
       true,
       "\u25a0  Step 3 timed out after 120 seconds \u00b7 Pinch thumb + middle\n\u25a0  This pose "
       "did not pass within "
       "120 seconds. Adjust the pose and rerun `ovix calib hand-model`.\n"},
      {{GuideOutcome::Kind::Failure, "device lost"},
       true,
       "\u25a0  Step 3 failed \u00b7 Pinch thumb + middle\n\u25a0  Calibration failed\n"},
      {{GuideOutcome::Kind::Failure, "device lost"}, false, "\u25a0  Calibration failed\n"},
  };
  for (const Case& c : cases) {
    FakeTerminal term{{100, 40, false, false}};
    // The unknown side keeps the block to two rows, the step and the status, which is why exactly
    // two rows are erased below.
    TerminalGuideRenderer r = term.renderer(std::nullopt);
    if (c.shown) {
      ASSERT_TRUE(r.render(build_guide_view(guide_event("collecting", 2, "pinch_middle"))));
    }
    // Drops the drawing itself, so that only the output of finish is compared.
    term.written.clear();
    ASSERT_TRUE(r.finish(c.outcome));
    if (c.shown) {
      EXPECT_TRUE(term.written.starts_with("\x1b[1A\x1b[2K\x1b[1A\x1b[2K\r")) << term.written;
      EXPECT_TRUE(term.written.ends_with(c.tail)) << c.outcome.failure << ": " << term.written;
    } else {
      // Compared whole, so no erase sequence may be sent when there is nothing to erase.
      EXPECT_EQ(term.written, c.tail);
    }
    term.written.clear();
    // The second call still reports success, though it writes nothing.
    ASSERT_TRUE(r.finish(c.outcome));
    EXPECT_EQ(term.written, "") << "finish runs once";
  }
}

}  // namespace
}  // namespace ovix::cli::calib
