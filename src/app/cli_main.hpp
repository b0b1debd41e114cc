#pragma once

namespace ovix::cli {

/// The program: colour switch, crash report, the main runtime, the main task, the SDK log
/// flush, the runtime's shut-down (quick when a command asked for it) and the exit status.
/// Exit code 130 ends the process by SIGINT; codes above 255 become 1. It ends the process
/// itself, without the static destructors: it returns only when the main runtime cannot start.
int cli_main(int argc, char** argv);

}  // namespace ovix::cli
