#pragma once

// What the user hears of the USB serial ports that this process's latest device scan could not
// open: a port this user may not open (or that failed otherwise) is named with the reason,
// wherever a command looked for a device there.

#include <string>
#include <vector>

#include "client/discovery/discovery.hpp"
#include "doctor/device_discovery.hpp"
#include "output/cli_error.hpp"

namespace ovix::cli {

/// The latest scan's ports that could not be opened, as lines for the user.
struct UnopenedPortNotes {
  /// "/dev/ttyACM0 could not be opened: Permission denied", one per port.
  std::vector<std::string> lines;
  /// Whether this user may not open one of them (then `ovix::doctor::port_access_fix` applies).
  bool denied = false;
};

/// The notes of every port of the latest scan that could not be opened; another process's
/// held port only `with_held` (a device that was looked for and not found may be behind it,
/// while a listing shows a held port's device through its holder's share).
UnopenedPortNotes unopened_port_notes(bool with_held);

/// `error` with `unopened_port_notes(true)` as further lines of its message, then the access
/// fix as a "💡" line when it applies.
CliError with_unopened_ports(CliError error);

/// The latest scan's ports that could not be opened other than another process's held ones, as
/// the doctor's check takes them.
std::vector<ovix::doctor::UnopenedSerialPort> unopened_ports_for_doctor();

}  // namespace ovix::cli
