#pragma once

namespace ovix::cli {

/// After an internal failure in human mode: an empty line, "hint: if the CLI or its skills look
/// broken, reinstall with:", the program's set-up command and the skills' sync command (each
/// indented by two blanks), and an empty line, all on standard error.
void print_reinstall_footer();

}  // namespace ovix::cli
