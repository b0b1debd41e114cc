#pragma once

// Synchronous device work of the SDK's asynchronous tasks. A task never runs such work on a
// worker of its runtime: it hands a one-shot body to `run_blocking`, which runs it on a thread
// of its own and resumes the task with the body's result. Each body owns its captures (a copy
// of the device handle, the connection, texts) and drops them when it ends.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "client/blocking_work.hpp"
#include "client/error.hpp"
#include "client/manager/raw_stream.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/hand2/diagnostics/evidence_record.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Runs `body` on a thread of its own and resumes the awaiting task with its result.
using client::run_blocking;

/// A raw subscription with the serial number of the device it was made on (copied whether
/// or not the subscription succeeded).
struct StreamWithSerial {
  Result<client::RawStream, SdkError> stream;
  std::string serial_number;
};

/// What `blocking_open_hms_codes_with_history` hands back.
struct HmsCodesWithHistory {
  Result<client::RawStream, SdkError> stream;
  /// None: the history was not asked for.
  std::optional<Result<std::vector<std::uint8_t>, SdkError>> history;
  std::string serial_number;
};

/// Client typed GET of "comm_diag/hand" through the connection.
std::function<Result<core::HandCommunicationDiagnostics, client::ClientError>()>
blocking_read_hand_comm_diagnostics(std::shared_ptr<client::ClientManager> connection);
/// Client GET of "log_format".
std::function<Result<std::vector<std::uint8_t>, client::ClientError>()> blocking_read_log_format(
    std::shared_ptr<client::ClientManager> connection);
/// Raw subscription of `topic` on the device.
std::function<StreamWithSerial()> blocking_open_diagnostics_stream(OvixDevice device,
                                                                   std::string topic);
/// Raw subscription of "hms_codes" and, with `history`, the raw GET of "hms_history".
std::function<HmsCodesWithHistory()> blocking_open_hms_codes_with_history(OvixDevice device,
                                                                          bool history);
std::function<StreamWithSerial()> blocking_open_hms_codes(OvixDevice device);
std::function<StreamWithSerial()> blocking_open_mtbd_periods(OvixDevice device);
/// GET of "device_mode" as a byte mapped to the task's code: 1 gives 2, 2 gives 1, anything
/// else (and a failed read) 0.
std::function<std::uint8_t()> blocking_read_device_mode(OvixDevice device);
std::uint8_t device_mode_code(const Result<std::uint8_t, SdkError>& mode) noexcept;
/// The evidence record of a trigger, with `take_detail` giving the device's detail snapshot.
std::function<EvidenceOutcome()> blocking_write_diagnostics_evidence(
    OvixDevice device, DiagnosticsTrigger trigger,
    std::function<base::json::Value(const OvixDevice&, std::optional<std::uint8_t>)> take_detail);

/// The raw subscription the bodies make: the client's "path not found" becomes `PathNotFound`
/// with the path, other failures their SDK errors.
Result<client::RawStream, SdkError> subscribe_device_raw(const OvixDevice& device,
                                                         const std::string& topic);

}  // namespace ovix::sdk
