#pragma once

namespace ovix::cli {

/// From now on, a standard output whose reader went away (EPIPE) is no failure for
/// `exit_code_after_output`: the run's product is a stream that its reader may stop reading.
void accept_departed_stdout_reader();

}  // namespace ovix::cli
