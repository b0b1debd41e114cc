#pragma once

// An output that a command writes where the user named it. A regular file (or a path that
// does not exist yet) is replaced whole in one rename; a FIFO or a device is written into, as
// `cp` or `tar -f` do, and is never replaced: the FIFO's reader, or the device, gets the bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ovix::platform {

/// What stands at an output path, not following a final symbolic link.
enum class OutputPlace {
  New,         ///< nothing (or nothing this process may look at): a file is made
  File,        ///< a regular file: replaced whole
  Stream,      ///< a FIFO, a character or a block device: written into
  Directory,   ///< a folder
  Link,        ///< a symbolic link
  Unwritable,  ///< anything else (a socket): neither replaced nor written into
};

/// lstat(2) of `path` as an `OutputPlace`.
OutputPlace output_place(const std::filesystem::path& path) noexcept;

/// Why a command writes nothing at a place that holds `place`, as its refusal says it: "it is
/// a symbolic link" (`Link`), "it is not a file, a FIFO or a device" (`Unwritable`); none for
/// the others.
std::optional<std::string_view> output_refusal(OutputPlace place) noexcept;

/// What `stream_into` did.
struct StreamOutcome {
  std::uint64_t written = 0;  ///< bytes that went into the output
  std::uint64_t total = 0;    ///< bytes there were to write
  bool stopped = false;       ///< `stopped` held before the last of them went
  std::error_code error;      ///< the failure that cut it short, else none
};

/// Writes the whole of the regular file `from` (a descriptor, from its start) into the FIFO
/// or device at `output`. The output is opened for writing only (never created, never
/// truncated, never through a final link) and must still be a FIFO or a device once open
/// (`FileErrc::NotRegularFile`'s counterpart: `errc::invalid_argument` otherwise). A FIFO
/// without a reader is waited for, for as long as the path is a FIFO; a device node that no
/// driver serves fails with `errc::no_such_device_or_address`. Every wait (for a reader, for
/// room in the pipe) asks `stopped` at least every 50 ms; once it holds nothing more is
/// written, and what went before cannot be taken back. A reader that goes away fails with
/// `errc::broken_pipe`, whatever the process does with SIGPIPE: the signal is blocked for the
/// calling thread while it writes, and the one a write raised is taken back.
StreamOutcome stream_into(int from, const std::filesystem::path& output,
                          const std::function<bool()>& stopped) noexcept;

/// "<written> of <total> bytes went into <output>", as a stopped or failed stream reports what
/// it did.
std::string stream_outcome_text(const StreamOutcome& outcome, const std::filesystem::path& output);

/// What a stream that did not finish says: "stopped: <written> of <total> bytes went into
/// <output>" once stopped, else "failed to write into <output>: <error> (<written> of <total>
/// bytes went into <output>)".
std::string stream_failure_text(const StreamOutcome& outcome, const std::filesystem::path& output);

}  // namespace ovix::platform
