/*
 * Packs synchronous device calls into closures that a task can hand to `run_blocking`. Making a
 * closure contacts no device; the subscription, read or evidence write happens when it is called.
 * Captures are held by value, so the caller's own handles may go away in between. The hand
 * communication and log format reads pass the client's error through unchanged, while the other
 * bodies convert failures to SDK errors or reduce them to a code.
 */
#include "sdk/device/blocking_bodies.hpp"

#include "client/manager/client_manager.hpp"
#include "sdk/client_error.hpp"

namespace ovix::sdk {

Result<client::RawStream, SdkError> subscribe_device_raw(const OvixDevice& device,
                                                         const std::string& topic) {
  return device.subscribe_raw(topic);
}

std::function<Result<core::HandCommunicationDiagnostics, client::ClientError>()>
blocking_read_hand_comm_diagnostics(std::shared_ptr<client::ClientManager> connection) {
  return [connection = std::move(connection)] {
    return connection->get<core::HandCommunicationDiagnostics>("comm_diag/hand");
  };
}

std::function<Result<std::vector<std::uint8_t>, client::ClientError>()> blocking_read_log_format(
    std::shared_ptr<client::ClientManager> connection) {
  return
      [connection = std::move(connection)] { return connection->get_resource_raw("log_format"); };
}

std::function<StreamWithSerial()> blocking_open_diagnostics_stream(OvixDevice device,
                                                                   std::string topic) {
  return [device = std::move(device), topic = std::move(topic)] {
    // Braced initialisers run left to right, so the subscription is tried first and the serial
    // number is then filled in even if it failed.
    return StreamWithSerial{subscribe_device_raw(device, topic), device.serial_number()};
  };
}

std::function<StreamWithSerial()> blocking_open_hms_codes(OvixDevice device) {
  return blocking_open_diagnostics_stream(std::move(device), "hms_codes");
}

std::function<StreamWithSerial()> blocking_open_mtbd_periods(OvixDevice device) {
  return blocking_open_diagnostics_stream(std::move(device), "mtbd_periods");
}

std::function<HmsCodesWithHistory()> blocking_open_hms_codes_with_history(OvixDevice device,
                                                                          bool history) {
  return [device = std::move(device), history] {
    // `std::nullopt` stays in place when no history is requested. A failed subscription does not
    // end the body, since stream and history each carry their own result.
    HmsCodesWithHistory out{subscribe_device_raw(device, "hms_codes"), std::nullopt,
                            device.serial_number()};
    if (history) {
      auto read = device.connection()->get_resource_raw("hms_history");
      if (read) {
        out.history = std::move(*read);
      } else if (read.error().kind() == client::ClientError::Kind::PathNotFound) {
        // Built here rather than by the converter so that the error names the path that was read.
        out.history = fail(SdkError::path_not_found("hms_history"));
      } else {
        out.history = fail(from_client_error(read.error()));
      }
    }
    return out;
  };
}

std::uint8_t device_mode_code(const Result<std::uint8_t, SdkError>& mode) noexcept {
  // A failed read and an unrecognised mode share 0, so the code alone cannot tell them apart.
  if (!mode) return 0;
  if (*mode == 1) return 2;
  if (*mode == 2) return 1;
  return 0;
}

std::function<std::uint8_t()> blocking_read_device_mode(OvixDevice device) {
  return [device = std::move(device)] {
    auto mode = device.connection()->get<std::uint8_t>("device_mode");
    // The error is converted only to fit the parameter type; whatever its kind, the result is 0.
    return device_mode_code(
        mode ? Result<std::uint8_t, SdkError>(*mode)
             : Result<std::uint8_t, SdkError>(fail(from_client_error(mode.error()))));
  };
}

std::function<EvidenceOutcome()> blocking_write_diagnostics_evidence(
    OvixDevice device, DiagnosticsTrigger trigger,
    std::function<base::json::Value(const OvixDevice&, std::optional<std::uint8_t>)> take_detail) {
  return [device = std::move(device), trigger = std::move(trigger),
          take_detail = std::move(take_detail)] {
    EvidenceIdentity identity;
    identity.serial_number = device.serial_number();
    const std::string& firmware = device.connection()->firmware_version();
    // With an empty version the field stays unset instead of holding empty text.
    if (!firmware.empty()) identity.firmware_version = firmware;
    // The callback borrows `device` and `take_detail` from this closure by reference, so it must
    // not be called after the closure is gone.
    return record_diagnostics_evidence(
        evidence_dir(identity.serial_number), unix_millis_now(), identity, trigger,
        [&](std::optional<std::uint8_t> component) { return take_detail(device, component); });
  };
}

}  // namespace ovix::sdk
