/*
 * Works out whether the companion skills in the user's skills folder are current for a target
 * version, and words the result for people. A status request goes from the home folder to a walk
 * over the skills folder, where each entry must pass a name check, a folder check and an author
 * check before its version counts. The versions found are folded into one SkillsReport, which
 * format_skills_line turns into text without looking at the disk again. Nothing is cached, so each
 * status call reads the folder afresh.
 */
#include "commands/update/skills.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/text/trim.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "output/style.hpp"
#include "sdk/storage/home_dir.hpp"

#ifndef OVIX_SKILLS_AUTHOR
// Used only when the build has not already defined the macro. The value is compared byte for byte
// with the `author` of each skill, so a change here alters which installed skills count as ours.
#define OVIX_SKILLS_AUTHOR "ovix-robotics"
#endif

namespace ovix::cli::update {
namespace {

/// The largest `SKILL.md` read; a larger one is treated as unreadable.
constexpr std::uintmax_t kSkillFileLimit = 1u << 20;

// The size is taken first, so an oversized file is refused before any buffer is allocated for it.
std::optional<std::string> read_skill_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A file of exactly 1048576 bytes is still read; one byte more is refused.
  if (ec || size > kSkillFileLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken. Then the read ends early, which sets the
  // fail and eof bits but not bad, and this cut removes the unused NUL bytes. Bytes added since
  // then are not read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || !base::is_valid_utf8(std::string_view(text))) return std::nullopt;
  return text;
}

}  // namespace

std::string_view skills_author() { return OVIX_SKILLS_AUTHOR; }

std::string_view skill_status_word(SkillStatus status) {
  switch (status) {
    case SkillStatus::UpToDate:
      return "up-to-date";
    case SkillStatus::UpdateRequired:
      return "update-required";
    case SkillStatus::NotInstalled:
      return "not-installed";
  }
  // Reached only by a value outside the enumerators; the word then asks for an update rather than
  // claiming the skills are current.
  return "update-required";
}

std::optional<std::filesystem::path> skills_dir() {
  auto home = sdk::home_from_env_values(std::getenv("USERPROFILE"), std::getenv("HOME"));
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

// Takes one piece per pass. Leading zeros do not matter: "1.02" and "1.2" give the same numbers.
std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    // Without a further dot the count is npos, so the last piece is simply the rest of the text.
    const std::string_view piece = text.substr(0, dot);
    // Also catches a trailing dot: after "1.2." the remaining text is empty, and the next pass
    // ends here.
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // n = 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 lowers
      // the bound to 1844674407370955160 and is refused.
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

namespace {
/// -1, 0, 1 for two parsed dotted versions.
int compare_dotted(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  // The first differing piece decides: 2026.12 is above 2026.11.23 because 12 > 11, and the absent
  // third piece is never reached.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
}  // namespace

// False does not prove that `a` is lower: it is also the answer when either text does not parse. A
// target that does not parse therefore makes every skill look outdated.
bool version_at_least(std::string_view a, std::string_view b) {
  const auto x = parse_dotted_version(a);
  const auto y = parse_dotted_version(b);
  return x && y && compare_dotted(*x, *y) >= 0;
}

bool skill_author_is_foreign(const std::optional<std::string>& author) {
  return !author || *author != skills_author();
}

// The trailing dash of the second prefix matters: "ovix-cli-dev" itself is accepted,
// "ovix-cli-dev-x" is not.
bool companion_skill_name(std::string_view name) {
  return base::is_valid_utf8(name) && name.starts_with("ovix-cli-") &&
         !name.starts_with("ovix-cli-dev-");
}

std::vector<core::documents::Entry> skill_dir_filter(
    const std::vector<core::documents::Entry>& listing) {
  std::vector<core::documents::Entry> out;
  for (const auto& e : listing) {
    if (e.type == "dir" && companion_skill_name(e.name)) out.push_back(e);
  }
  return out;
}

// Does not check the folder's name; skills_status_in does that before calling.
std::optional<InstalledSkill> read_companion_skill(const std::filesystem::path& dir) {
  const auto text = read_skill_file(dir / "SKILL.md");
  if (!text) return std::nullopt;
  if (skill_author_is_foreign(front_matter_value(*text, "author"))) return std::nullopt;
  // A skill of ours without a version is still returned, so that the caller can tell it from a
  // folder that is not ours.
  return InstalledSkill{dir.filename().string(), front_matter_value(*text, "version")};
}

SkillsReport skills_status_in(const std::filesystem::path& dir, std::string_view target) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // Only an absent folder means that nothing is installed. Other errors, such as a plain file at
    // this path, leave the state unknown and ask for an update.
    return {ec == std::errc::no_such_file_or_directory ? SkillStatus::NotInstalled
                                                       : SkillStatus::UpdateRequired,
            std::nullopt};
  }
  bool found = false;
  bool all_current = true;
  std::optional<std::string> reported;
  // The increment reports through `ec` instead of throwing. On an error the iterator becomes the
  // end iterator, so the loop just stops and `ec` has to be checked after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!companion_skill_name(name)) continue;
    std::error_code dir_ec;
    // Follows symbolic links, so a link to a skill folder counts under the link's own name. An
    // entry that cannot be examined is skipped.
    if (!std::filesystem::is_directory(it->path(), dir_ec)) continue;
    const auto skill = read_companion_skill(it->path());
    if (!skill) continue;
    found = true;
    if (!skill->version) {
      // Forces an update but leaves `reported` alone, so the report can still show the version of
      // another skill.
      all_current = false;
      continue;
    }
    all_current = all_current && version_at_least(*skill->version, target);
    if (!reported) {
      reported = skill->version;
    } else {
      const auto old_v = parse_dotted_version(*reported);
      const auto new_v = parse_dotted_version(*skill->version);
      // Replaces the text only when both versions parse: 2026.11.23 gives way to 2026.11.9. If the
      // first text does not parse, it stays whatever follows, and directory order is unspecified.
      if (old_v && new_v && compare_dotted(*new_v, *old_v) < 0) reported = skill->version;
    }
  }
  // Must come before the `found` test: a listing that broke off may have missed skills, so neither
  // its count nor its versions are used.
  if (ec) return {SkillStatus::UpdateRequired, std::nullopt};
  if (!found) return {SkillStatus::NotInstalled, std::nullopt};
  return {all_current ? SkillStatus::UpToDate : SkillStatus::UpdateRequired, reported};
}

SkillsReport skills_status_for(std::string_view target) {
  const auto dir = skills_dir();
  // Without a home there is no folder to look in, and the answer is an update rather than "not
  // installed".
  if (!dir) return {SkillStatus::UpdateRequired, std::nullopt};
  return skills_status_in(*dir, target);
}

SkillsReport skills_status() { return skills_status_for(kCliVersion); }

std::string format_skills_line(const SkillsReport& report, std::string_view target) {
  constexpr std::string_view kLabel = "Ovix CLI Skills:";
  const auto accent = [](std::string_view t) { return paint_shown(kAccentStyle, t); };
  const auto warn = [](std::string_view t) { return paint_shown(kWarningStyle, t); };
  // The status is taken as given; the version in the report is not compared with `target` here.
  switch (report.status) {
    case SkillStatus::UpToDate:
      if (report.version) {
        return fmt::format("{} {} ({})", kLabel, accent(*report.version),
                           paint_shown(kSuccessStyle, "up to date"));
      }
      // skills_status_in never yields this pair, as its up-to-date result always carries a
      // version; it serves reports built elsewhere.
      return fmt::format("{} {}", kLabel, paint_shown(kSuccessStyle, "up to date"));
    case SkillStatus::UpdateRequired:
      return fmt::format("{} {} → {} ({})", kLabel,
                         report.version ? accent(*report.version) : warn("version unknown"),
                         accent(target), warn("update required"));
    case SkillStatus::NotInstalled:
      return fmt::format("{} {} → {} ({})", kLabel, warn("not installed"), accent(target),
                         warn("update required"));
  }
  return {};
}

}  // namespace ovix::cli::update
