/*
 * Turns the results of the update command into JSON for programs and styled text for people. The
 * JSON writers nest, with the two reports sharing the ones for skills and stale records, and leave
 * out keys that have no value. The text side picks its lines by the action taken and, when an
 * update is available, adds the release notes through a small line-by-line Markdown renderer. That
 * renderer colors the notes but keeps their marks, so the text still reads as written.
 */
#include "commands/update/update_report.hpp"

#include <fmt/format.h>

#include "base/text/trim.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "output/style.hpp"

namespace ovix::cli::update {
namespace {

// An empty list writes not even the key, so readers must take a missing "stale_skills" as none.
// Must be called inside an open object.
void write_stale_list(base::json::Writer& w, const std::vector<StaleSkill>& stale) {
  if (stale.empty()) return;
  w.key("stale_skills");
  w.begin_array();
  for (const auto& s : stale) write_json(w, s);
  w.end_array();
}

std::string accent(std::string_view t) { return paint_shown(kAccentStyle, t); }
std::string dim(std::string_view t) { return paint_shown(kDimStyle, t); }
std::string strong_accent(std::string_view t) { return paint_shown(kStrongAccentStyle, t); }

/// The code points of a line, each as its UTF-8 bytes (invalid bytes one by one).
std::vector<std::string_view> code_points(std::string_view line) {
  // The pieces are views into the caller's text, which has to outlive them.
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto step = base::next_utf8(line);
    // A length of 0 is taken as one byte, which keeps invalid input in the output and makes sure
    // that the loop advances.
    const std::size_t n = step.length == 0 ? 1 : step.length;
    out.push_back(line.substr(0, n));
    line.remove_prefix(n);
  }
  return out;
}

// Joins the half-open range from `from` up to but not including `to`; equal bounds give an empty
// string.
std::string joined(const std::vector<std::string_view>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += cps[i];
  return out;
}

}  // namespace

std::string_view stale_action_word(StaleAction action) {
  switch (action) {
    case StaleAction::Moved:
      return "moved";
    case StaleAction::Kept:
      return "kept";
    case StaleAction::Failed:
      return "failed";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new action is not handled.
  return "failed";
}

void write_json(base::json::Writer& w, const SkillsReport& report) {
  w.begin_object();
  w.key("status");
  w.string(skill_status_word(report.status));
  if (report.version) {
    w.key("version");
    w.string(*report.version);
  }
  w.end_object();
}

// The cleanup sets a path for moved skills and an error for failed ones, so a kept skill has
// neither key.
void write_json(base::json::Writer& w, const StaleSkill& skill) {
  w.begin_object();
  w.key("name");
  w.string(skill.name);
  if (skill.version) {
    w.key("version");
    w.string(*skill.version);
  }
  w.key("action");
  w.string(stale_action_word(skill.action));
  if (skill.path) {
    w.key("path");
    w.string(*skill.path);
  }
  if (skill.error) {
    w.key("error");
    w.string(*skill.error);
  }
  w.end_object();
}

void write_json(base::json::Writer& w, const UpdateReport& report) {
  w.begin_object();
  w.key("current");
  w.string(report.current);
  w.key("latest");
  w.string(report.latest);
  w.key("update_available");
  w.boolean(report.update_available);
  w.key("url");
  w.string(report.url);
  if (report.changelog) {
    w.key("changelog");
    w.string(*report.changelog);
  }
  w.key("skills");
  write_json(w, report.skills);
  write_stale_list(w, report.stale_skills);
  // A mere check did nothing, so it has no "action"; its result is read from "update_available".
  if (report.action != UpdateAction::Check) {
    w.key("action");
    w.string(report.action == UpdateAction::Upgraded ? "upgraded" : "up-to-date");
  }
  w.end_object();
}

void write_json(base::json::Writer& w, const SkillsOnlyReport& report) {
  w.begin_object();
  w.key("skills");
  write_json(w, report.skills);
  write_stale_list(w, report.stale_skills);
  w.end_object();
}

std::string cli_up_to_date_line(std::string_view current) {
  return fmt::format("Ovix CLI Binary: {} ({})", accent(current),
                     paint_shown(kSuccessStyle, "up to date"));
}

// `status` is inserted as it is, so the caller has to style it beforehand.
std::string cli_version_change_line(std::string_view current, std::string_view latest,
                                    std::string_view status) {
  return fmt::format("Ovix CLI Binary: {} → {} ({})", accent(current), accent(latest), status);
}

// Skills are measured against the version the program has or would have: the current one when
// nothing newer exists, otherwise the latest. Stale records are not shown here, as the cleanup has
// already told them as warnings.
std::string human_text(const UpdateReport& report) {
  const std::string_view current = report.current;
  switch (report.action) {
    case UpdateAction::UpToDate: {
      std::string out =
          format_skills_line(report.skills, current) + "\n" + cli_up_to_date_line(current);
      if (report.skills.status != SkillStatus::UpToDate) {
        out +=
            "\n" + dim("To sync Skills only, run:") + " " + strong_accent("ovix update --skills");
      }
      return out;
    }
    case UpdateAction::Upgraded:
      return format_skills_line(report.skills, report.latest) + "\n" +
             cli_version_change_line(current, report.latest,
                                     paint_shown(kSuccessStyle, "upgraded"));
    // Leaves the switch for the code below, which deals with checks alone.
    case UpdateAction::Check:
      break;
  }
  if (!report.update_available) {
    return format_skills_line(report.skills, current) + "\n" + cli_up_to_date_line(current);
  }
  std::string out = "\n" + format_skills_line(report.skills, report.latest) + "\n" +
                    cli_version_change_line(current, report.latest,
                                            paint_shown(kWarningStyle, "update available"));
  if (report.changelog) {
    const auto notes = base::trim_ascii_whitespace(*report.changelog);
    // Notes made of nothing but whitespace are treated like missing ones, so no blank gap appears.
    if (!notes.empty()) out += "\n\n" + render_changelog(notes);
  }
  out += "\n\n" + dim("To upgrade, run:") + " " + strong_accent("ovix update") + " " +
         dim("(" + report.url + ")") + "\n";
  return out;
}

std::string human_text(const SkillsOnlyReport& report) {
  return format_skills_line(report.skills, kCliVersion);
}

// Scans once from left to right for `code` and **bold** spans. Whichever opens first wins, and
// marks inside a span are not looked at again: stars within backticks stay plain code text.
std::string render_changelog_inline(std::string_view line) {
  const auto cps = code_points(line);
  std::string out;
  std::string plain;
  // Unstyled text is gathered in `plain` and has to be flushed before a styled span is added, or
  // the two would change places.
  const auto flush = [&] {
    out += plain;
    plain.clear();
  };
  std::size_t i = 0;
  while (i < cps.size()) {
    if (cps[i] == "`") {
      std::size_t j = i + 1;
      while (j < cps.size() && cps[j] != "`") ++j;
      // In "a `b` c" the marks are at 2 and 4, so the code is the range 3 to 4 and scanning
      // resumes at 5. Without a closing mark the backtick alone is taken as plain text, and bold
      // spans after it are still found.
      if (j < cps.size()) {
        flush();
        out += dim("`") + strong_accent(joined(cps, i + 1, j)) + dim("`");
        i = j + 1;
        continue;
      }
      plain += cps[i++];
      continue;
    }
    if (cps[i] == "*" && i + 1 < cps.size() && cps[i + 1] == "*") {
      std::size_t k = i + 2;
      while (k + 1 < cps.size() && !(cps[k] == "*" && cps[k + 1] == "*")) ++k;
      // For "**BREAKING**" the search starts at 2 and stops at 10, and scanning resumes at 12. If
      // no closing pair follows, one star is added as plain text and the next is looked at afresh.
      if (k + 1 < cps.size()) {
        flush();
        const std::string text = joined(cps, i + 2, k);
        const bool breaking = base::trim_ascii_whitespace(text) == "BREAKING";
        out += dim("**") + paint_shown(breaking ? kWarningStyle : Style{}.with(kBold), text) +
               dim("**");
        i = k + 2;
        continue;
      }
      plain += cps[i++];
      continue;
    }
    plain += cps[i++];
  }
  flush();
  return out;
}

// Handles each line by itself, so a span that runs over a line break is not recognized. Blank
// lines inside the notes are kept, those at the end dropped.
std::string render_changelog(std::string_view notes) {
  std::string out;
  while (true) {
    const auto nl = notes.find('\n');
    std::string_view line = notes.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A single character that trims to nothing is whitespace. A line of just spaces becomes empty
    // here and yields a bare newline.
    while (!line.empty() && base::trim_ascii_whitespace(line.substr(line.size() - 1)).empty())
      line.remove_suffix(1);
    std::size_t indent_end = 0;
    while (indent_end < line.size() &&
           base::trim_ascii_whitespace(line.substr(indent_end, 1)).empty())
      ++indent_end;
    const std::string_view indent = line.substr(0, indent_end);
    const std::string_view rest = line.substr(indent_end);
    if (!rest.empty()) {
      std::size_t hashes = 0;
      while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
      // A heading needs a space after its hashes and something behind it: "## Fixes" has 2 hashes
      // and a space at index 2, while "#123" falls through to inline text. The heading is painted
      // as a whole, so marks inside it get no style of their own.
      if (hashes > 0 && hashes + 1 < rest.size() && rest[hashes] == ' ') {
        std::string heading(rest.substr(0, hashes));
        const auto title = base::trim_ascii_whitespace(rest.substr(hashes + 1));
        if (!title.empty()) heading += " " + std::string(title);
        out += std::string(indent) + paint_shown(kSuccessStyle, heading);
      } else if (rest.starts_with("- ")) {
        out += std::string(indent) + dim("-") + " " + render_changelog_inline(rest.substr(2));
      } else {
        out += std::string(indent) + render_changelog_inline(rest);
      }
    }
    out += "\n";
    // The last line has no newline after it, so the test comes after the line was rendered. Notes
    // that end in a newline give one more, empty line, which the final trimming removes.
    if (nl == std::string_view::npos) break;
    notes.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ovix::cli::update
