/*
 * Collects an error and its causes in a chain, outermost first, and reduces that chain to the one
 * CliError to report. Constructors go through push, context() adds links at the front, and text()
 * joins them for the message. classify_command_failure then takes the code from the first link
 * that decides one.
 */
#include "commands/common/command_failure.hpp"

#include "commands/common/sdk_error_code.hpp"

namespace ovix::cli {

std::string link_text(const FailureLink& link) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The branches must be chosen at compile time, since message is a field in some types and
        // a method in others. A new alternative without a message() method needs its own branch.
        if constexpr (std::is_same_v<T, std::string>) {
          return e;
        } else if constexpr (std::is_same_v<T, CliError> || std::is_same_v<T, UsageError> ||
                             std::is_same_v<T, DoctorParamError>) {
          return e.message;
        } else if constexpr (std::is_same_v<T, sdk::SdkError>) {
          return e.message();
        } else {
          return std::string(e.message());
        }
      },
      link);
}

void CommandFailure::push(FailureLink link) {
  std::string source;
  // Read before the move below, because p points into link.
  if (const auto* p = std::get_if<PayloadDecodeError>(&link)) source = p->source_text();
  chain.push_back(std::move(link));
  if (!source.empty()) chain.emplace_back(std::move(source));
}

CommandFailure CommandFailure::context(std::string text) && {
  // Each call goes in front, so the context added last is outermost.
  chain.insert(chain.begin(), FailureLink(std::move(text)));
  return std::move(*this);
}

std::string CommandFailure::text() const {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ": ";
    out += link_text(chain[i]);
  }
  return out;
}

std::pair<CliError, bool> classify_command_failure(const CommandFailure& failure) {
  // A full pass of its own, so a CliError wins even behind a UsageError further out.
  for (const FailureLink& link : failure.chain) {
    if (const auto* e = std::get_if<CliError>(&link)) return {*e, false};
  }
  const std::string message = failure.text();
  for (const FailureLink& link : failure.chain) {
    if (const auto* e = std::get_if<UsageError>(&link)) {
      return {CliError::make(e->reason, message), false};
    }
    if (const auto* e = std::get_if<UnsupportedOperation>(&link)) {
      CliError error = CliError::make(CliErrorCode::AccessNotSupported, message);
      for (const auto& [key, value] : e->details()) {
        // Of the keys details() returns, only "kind" matches.
        if (key == "code" || key == "kind" || key == "reason" || key == "message" ||
            key == "hint" || key == "docs") {
          continue;
        }
        error.extra.insert(key, value);
      }
      return {std::move(error), false};
    }
    if (const auto* e = std::get_if<sdk::SdkError>(&link)) {
      return {CliError::make(sdk_error_code(*e), message), false};
    }
    if (const auto* e = std::get_if<DoctorParamError>(&link)) {
      return {CliError::make(e->reason, message), false};
    }
    if (std::holds_alternative<DoctorAborted>(link)) {
      return {CliError::make(CliErrorCode::OperationCancelled, message), false};
    }
    if (std::holds_alternative<SelectionCancelled>(link)) {
      return {CliError::make(CliErrorCode::Interrupted, message), false};
    }
  }
  // Reached by decode errors, RecipeDeadline, CalibrationCancelled, plain text and an empty chain.
  return {CliError::make(CliErrorCode::SdkError, message), true};
}

CommandFailure sdk_error_failure(std::string message) {
  // Being a CliError, this counts as classified, and contexts added later do not reach the
  // reported message.
  return CommandFailure(CliError::make(CliErrorCode::SdkError, std::move(message)));
}

CommandFailure hand_error_failure(const sdk::HandError& error) {
  if (const sdk::SdkError* sdk = error.sdk_error()) return CommandFailure(*sdk);
  return sdk_error_failure(error.message());
}

}  // namespace ovix::cli
