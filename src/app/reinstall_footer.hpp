#pragma once

#include <string>

namespace ovix::cli {

/// What the reinstall footer follows.
enum class ReinstallAfter : unsigned char {
  Failure,     ///< a failure that may come from a broken installation
  SkillsSync,  ///< a skills sync that failed or did not take effect
};

/// The footer's lines after the "hint:" line, each indented by two blanks: the program's
/// build in a checkout of its source, and what brings the skills back. `ovix update --skills`
/// is named only when it can work: a release repository is configured (`release_repository`)
/// and the footer does not follow that very sync. Without a usable repository the line says
/// what to set first; after a failed sync with one, no skills line is given (the warning
/// before the footer says what stopped the sync).
std::string reinstall_footer_lines(ReinstallAfter after, bool release_repository);

/// After an internal failure in human mode, or a skills sync that did not bring the skills to
/// their version: an empty line, "hint: if the CLI or its skills look broken, reinstall with:",
/// the lines of `reinstall_footer_lines` for the release repository of this run, and an empty
/// line, all on standard error.
void print_reinstall_footer(ReinstallAfter after = ReinstallAfter::Failure);

}  // namespace ovix::cli
