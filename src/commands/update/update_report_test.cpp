/*
 * Pins the exact output of the update reports: compact JSON, human text and rendered release
 * notes. The JSON and text tests build reports by hand and compare whole strings, so member order,
 * line order and final line breaks all count. The changelog tests come in two halves: one checks
 * the kept text with plain output, the other turns colour on for standard output and checks which
 * style each span gets.
 */
#include "commands/update/update_report.hpp"

#include <gtest/gtest.h>

#include "output/report.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"

namespace ovix::cli::update {
namespace {

// Dereferences the result unchecked, so a report is expected to serialise.
std::string compact(const auto& report) { return *report_text(OutputMode::Jsonl, report); }

TEST(UpdateReportJson, MembersInOrderAndAbsentOnesLeftOut) {
  // With no notes, no stale skills and a plain check, "changelog", "stale_skills" and "action" are
  // all missing, while "skills" stays with its default status.
  UpdateReport bare{"2026.11.23", "2026.11.23", false, "https://x/r",
                    std::nullopt, {},           {},    UpdateAction::Check};
  EXPECT_EQ(
      compact(bare),
      R"({"current":"2026.11.23","latest":"2026.11.23","update_available":false,"url":"https://x/r",)"
      R"("skills":{"status":"not-installed"}})");
  const SkillsReport skills{SkillStatus::UpToDate, "2026.12.1"};
  // One skill for each action: only the moved one carries a path and only the failed one an error.
  // The second has no version either, so its object shrinks to name and action.
  const std::vector<StaleSkill> stale{
      {"ovix-cli-c", "2026.11.9", StaleAction::Moved, "/tmp/b/ovix-cli-c", std::nullopt},
      {"ovix-cli-d", std::nullopt, StaleAction::Kept, std::nullopt, std::nullopt},
      {"ovix-cli-e", "1", StaleAction::Failed, std::nullopt, "denied"}};
  // Everything is filled in here, which fixes the place of each optional member: "changelog"
  // before "skills", "stale_skills" after it, "action" last.
  const UpdateReport full{"2026.11.23", "2026.12.1", true,  "https://x/r",
                          "## Notes",   skills,      stale, UpdateAction::Upgraded};
  EXPECT_EQ(
      compact(full),
      R"({"current":"2026.11.23","latest":"2026.12.1","update_available":true,"url":"https://x/r",)"
      R"("changelog":"## Notes","skills":{"status":"up-to-date","version":"2026.12.1"},"stale_skills":[)"
      R"({"name":"ovix-cli-c","version":"2026.11.9","action":"moved","path":"/tmp/b/ovix-cli-c"},)"
      R"({"name":"ovix-cli-d","action":"kept"},)"
      R"({"name":"ovix-cli-e","version":"1","action":"failed","error":"denied"}],"action":"upgraded"})");
  // The same bare report gains a closing "action" once it is no longer a check.
  bare.action = UpdateAction::UpToDate;
  EXPECT_TRUE(compact(bare).ends_with(R"(,"action":"up-to-date"})"));
  EXPECT_EQ(compact(SkillsOnlyReport{{SkillStatus::UpdateRequired, std::nullopt}, {}}),
            R"({"skills":{"status":"update-required"}})");
}

// Checks the end of each text as well as its lines: a check that finds a newer release starts with
// an empty line and ends with a line break, the other cases do neither.
TEST(UpdateReportText, EachCaseEndsWhereItShould) {
  const SkillsReport current{SkillStatus::UpToDate, "2026.11.23"};
  const SkillsReport missing{SkillStatus::NotInstalled, std::nullopt};
  // The skills line takes its target from `latest`: missing skills read "→ 2026.12.1" although the
  // binary is at 2026.11.23. Notes show only when there is something newer, with one blank line on
  // either side whatever breaks they carry at their ends; notes of nothing but white space count
  // as none.
  struct Case {
    const char* what;
    UpdateReport report;
    std::string text;
  } cases[] = {
      {"up to date, skills current",
       {"2026.11.23", "2026.11.23", false, "u", std::nullopt, current, {}, UpdateAction::UpToDate},
       "Ovix CLI Skills: 2026.11.23 (up to date)\nOvix CLI Binary: 2026.11.23 (up to date)"},
      {"up to date, skills missing",
       {"2026.11.23", "2026.11.23", false, "u", std::nullopt, missing, {}, UpdateAction::UpToDate},
       "Ovix CLI Skills: not installed → 2026.11.23 (update required)\nOvix CLI Binary: 2026.11.23 "
       "(up to date)\n"
       "To sync Skills only, run: ovix update --skills"},
      {"check, nothing newer",
       {"2026.11.23", "2026.11.23", false, "u", "notes", current, {}, UpdateAction::Check},
       "Ovix CLI Skills: 2026.11.23 (up to date)\nOvix CLI Binary: 2026.11.23 (up to date)"},
      {"check, newer with notes",
       {"2026.11.23",
        "2026.12.1",
        true,
        "https://x/r",
        "\n## Fixes\n- one\n\n",
        missing,
        {},
        UpdateAction::Check},
       "\nOvix CLI Skills: not installed → 2026.12.1 (update required)\n"
       "Ovix CLI Binary: 2026.11.23 → 2026.12.1 (update available)\n\n## Fixes\n- one\n\n"
       "To upgrade, run: ovix update (https://x/r)\n"},
      {"check, newer with blank notes",
       {"2026.11.23",
        "2026.12.1",
        true,
        "https://x/r",
        " \n\t\n",
        missing,
        {},
        UpdateAction::Check},
       "\nOvix CLI Skills: not installed → 2026.12.1 (update required)\n"
       "Ovix CLI Binary: 2026.11.23 → 2026.12.1 (update available)\n\nTo upgrade, run: ovix update "
       "(https://x/r)\n"},
      {"upgraded",
       {"2026.11.23",
        "2026.12.1",
        true,
        "u",
        std::nullopt,
        {SkillStatus::UpToDate, "2026.12.1"},
        {},
        UpdateAction::Upgraded},
       "Ovix CLI Skills: 2026.12.1 (up to date)\nOvix CLI Binary: 2026.11.23 → 2026.12.1 "
       "(upgraded)"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_text(c.report), c.text) << c.what;
  // A kept stale skill adds no line to the human text; the JSON form does list it.
  EXPECT_EQ(human_text(SkillsOnlyReport{current,
                                        {{"ovix-cli-x", std::nullopt, StaleAction::Kept, {}, {}}}}),
            "Ovix CLI Skills: 2026.11.23 (up to date)");
}

TEST(Changelog, LinesAndInlineSpans) {
  // Without colour the markers stay and the styles vanish, so the cases check what is a
  // heading, an item or plain text by the text that is kept.
  struct Case {
    // Names the case in the failure message, since all cases share one expectation.
    const char* what;
    std::string notes;
    // For example "a\r\nb\r\n" gives "a\nb": the carriage returns go, and so does the last break.
    std::string text;
  } cases[] = {
      {"heading spaces collapse", "##   Title   ", "## Title"},
      {"hashes then a letter are plain", "#Title", "#Title"},
      {"asterisk bullet is plain", "* item", "* item"},
      {"indented item keeps its indent", "  - item", "  - item"},
      {"single backquote stays", "a ` b", "a ` b"},
      {"lone star pair stays", "a ** b", "a ** b"},
      {"four stars: empty strong", "****", "****"},
      {"trailing blank lines dropped, inner kept", "a\n\nb\n\n\n", "a\n\nb"},
      {"crlf", "a\r\nb\r\n", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_changelog(c.notes), c.text) << c.what;
}

TEST(Changelog, SpansStyleWhenColourIsOn) {
  // The renderer takes no colour argument and follows this setting, so it has to be on before the
  // first call.
  set_colour_enabled(Stream::Stdout, true);
  // Expected strings are painted with the same style constants, so a changed escape code does not
  // break the test but a changed choice of style does.
  const auto on = [](const Style& s, std::string_view t) { return paint(s, t, true); };
  const std::string dim_stars = on(kDimStyle, "**");
  // The backquotes stay in the text, dimmed, and the words outside the span get no style.
  EXPECT_EQ(render_changelog_inline("run `ovix update` now"),
            "run " + on(kDimStyle, "`") + on(kStrongAccentStyle, "ovix update") +
                on(kDimStyle, "`") + " now");
  // The spaces inside the stars do not hide the word, and they are painted along with it.
  EXPECT_EQ(render_changelog_inline("** BREAKING **"),
            dim_stars + on(kWarningStyle, " BREAKING ") + dim_stars);
  // The warning style depends on capitals: "Breaking" is merely bold.
  EXPECT_EQ(render_changelog_inline("**Breaking**"),
            dim_stars + on(Style{}.with(kBold), "Breaking") + dim_stars);
  // The hashes and the title are painted as one span, not separately.
  EXPECT_EQ(render_changelog("## Title"), on(kSuccessStyle, "## Title"));
  // The indent and the space after the dash stay outside the paint, and the rest of the item goes
  // through the inline spans.
  EXPECT_EQ(render_changelog("  - `a`"), "  " + on(kDimStyle, "-") + " " + on(kDimStyle, "`") +
                                             on(kStrongAccentStyle, "a") + on(kDimStyle, "`"));
  // Failed expectations do not leave the test, so this still runs after one and later tests in the
  // process get plain text.
  set_colour_enabled(Stream::Stdout, false);
}

}  // namespace
}  // namespace ovix::cli::update
