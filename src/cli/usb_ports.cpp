/*
 * Turns the ports that the client's latest device scan could not open into text lines, an extended
 * error message or the doctor's records; nothing is kept here, so each call asks the client again.
 */
#include "cli/usb_ports.hpp"

#include <fmt/format.h>

namespace ovix::cli {

UnopenedPortNotes unopened_port_notes(bool with_held) {
  UnopenedPortNotes notes;
  for (const auto& port : client::usb_ports_not_opened()) {
    if (port.held && !with_held) continue;
    notes.lines.push_back(fmt::format("{} could not be opened: {}", port.port, port.reason));
    // One denied port is enough, and a held port skipped above cannot set this.
    notes.denied = notes.denied || port.denied;
  }
  return notes;
}

CliError with_unopened_ports(CliError error) {
  const UnopenedPortNotes notes = unopened_port_notes(true);
  for (const auto& line : notes.lines) error.message += "\n" + line;
  if (notes.denied) error.message += fmt::format("\n💡 {}", ovix::doctor::port_access_fix());
  return error;
}

std::vector<ovix::doctor::UnopenedSerialPort> unopened_ports_for_doctor() {
  std::vector<ovix::doctor::UnopenedSerialPort> out;
  for (const auto& port : client::usb_ports_not_opened()) {
    if (!port.held) out.push_back({port.port, port.reason, port.denied});
  }
  return out;
}

}  // namespace ovix::cli
