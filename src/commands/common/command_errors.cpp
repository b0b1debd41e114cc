/*
 * Builds the texts of the command layer's errors in two styles: messages for the user and debug
 * forms that show type and field names. UnsupportedOperation also yields its data as a JSON
 * object, and PayloadDecodeError gives its inner error's text separately so that a failure chain
 * can list it as a cause. The debug forms share debug_quoted for strings and error_code_debug_name
 * for codes. Nothing here keeps state; each call builds its result from the error passed in.
 */
#include "commands/common/command_errors.hpp"

#include <fmt/format.h>

#include "base/json/write.hpp"

namespace ovix::cli {
namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The return after it only serves values outside the enumeration.
std::string_view compact_error_debug_name(core::CompactError e) noexcept {
  using core::CompactError;
  switch (e) {
    case CompactError::BufferFull:
      return "BufferFull";
    case CompactError::UnexpectedEnd:
      return "UnexpectedEnd";
    case CompactError::BadVarint:
      return "BadVarint";
    case CompactError::BadBool:
      return "BadBool";
    case CompactError::BadChar:
      return "BadChar";
    case CompactError::BadUtf8:
      return "BadUtf8";
    case CompactError::BadOptionTag:
      return "BadOptionTag";
    case CompactError::BadEnumPosition:
      return "BadEnumPosition";
    case CompactError::BadEncoding:
      return "BadEncoding";
    case CompactError::Deserialize:
      return "Deserialize";
  }
  return "Deserialize";
}

}  // namespace

std::string_view to_string(ResourceOperation op) noexcept {
  switch (op) {
    case ResourceOperation::Get:
      return "get";
    case ResourceOperation::Set:
      return "set";
    case ResourceOperation::Sub:
      return "sub";
  }
  return "get";
}

// Joins the capabilities with ", ": get and sub give "get, sub", and an empty list gives "none".
std::string UnsupportedOperation::message() const {
  std::string caps;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) caps += ", ";
    caps += capabilities[i];
  }
  if (caps.empty()) caps = "none";
  return "'" + path + "' does not support " + std::string(to_string(operation)) +
         ". Supported operations: " + caps +
         ". Run `ovix resources` to check what each resource supports";
}

// An empty capability list becomes an empty array here, not the word "none" that message() prints.
// classify_command_failure copies these entries into a CliError but drops "kind".
base::json::Object UnsupportedOperation::details() const {
  base::json::Object o;
  o.insert("kind", "unsupported_operation");
  o.insert("path", path);
  o.insert("operation", std::string(to_string(operation)));
  o.insert("device", device);
  base::json::Array caps;
  for (const std::string& c : capabilities) caps.push_back(base::json::Value(c));
  o.insert("capabilities", base::json::Value(std::move(caps)));
  return o;
}

std::string_view PayloadDecodeError::message() const noexcept {
  // The numbers follow the order of the variant's alternatives: NoSchema 0, Binary 1, Json 2.
  // Reordering them would change the texts without a compile error.
  switch (kind.index()) {
    case 0:
      return "message type not recognized by this CLI";
    case 1:
      return "failed to parse data";
    default:
      return "value does not match the expected type";
  }
}

// CommandFailure::push adds a cause link only if this text is not empty, so NoSchema stays a
// single link.
std::string PayloadDecodeError::source_text() const {
  if (const auto* b = std::get_if<Binary>(&kind)) return std::string(core::to_string(b->source));
  if (const auto* j = std::get_if<Json>(&kind)) return j->source.text();
  return {};
}

// Drops each underscore and raises the letter after it, as well as the first: sdk_error becomes
// SdkError.
std::string error_code_debug_name(CliErrorCode code) {
  std::string out;
  bool upper = true;
  for (const char c : error_code_name(code)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are raised, by plain character arithmetic that ignores the locale; other
    // characters pass unchanged.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string debug_form(const UnsupportedOperation& e) {
  std::string caps = "[";
  for (std::size_t i = 0; i < e.capabilities.size(); ++i) {
    if (i > 0) caps += ", ";
    caps += debug_quoted(e.capabilities[i]);
  }
  caps += "]";
  // Indexed by the enumerator's value, so the order must match ResourceOperation, and an operation
  // outside its three values must not get here.
  static constexpr std::string_view kOps[] = {"Get", "Set", "Sub"};
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format(
      "UnsupportedOperation {{ path: {}, operation: {}, device: {}, capabilities: {} }}",
      debug_quoted(e.path), kOps[static_cast<unsigned>(e.operation)], debug_quoted(e.device), caps);
}

std::string debug_form(const UsageError& e) {
  return fmt::format("UsageError {{ reason: {}, message: {} }}", error_code_debug_name(e.reason),
                     debug_quoted(e.message));
}

std::string debug_form(const DoctorParamError& e) {
  return fmt::format("DoctorParamError {{ message: {}, reason: {} }}", debug_quoted(e.message),
                     error_code_debug_name(e.reason));
}

std::string debug_form(const PayloadDecodeError& e) {
  if (const auto* b = std::get_if<PayloadDecodeError::Binary>(&e.kind)) {
    return fmt::format("Binary({})", compact_error_debug_name(b->source));
  }
  if (const auto* j = std::get_if<PayloadDecodeError::Json>(&e.kind)) {
    return fmt::format("Json(Error {{ message: {}, line: {}, column: {} }})",
                       debug_quoted(j->source.message), j->source.line, j->source.column);
  }
  return "NoSchema";
}

std::string debug_form(const CliError& e) {
  // Tells an absent text from an empty one: None against Some("").
  auto optional = [](const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
  };
  return fmt::format("CliError {{ reason: {}, message: {}, hint: {}, docs: {}, extra: {} }}",
                     error_code_debug_name(e.reason), debug_quoted(e.message), optional(e.hint),
                     optional(e.docs), base::json::to_compact(base::json::Value(e.extra)));
}

// The parameters have no names because the type alone selects the overload.
std::string debug_form(SelectionCancelled) { return "SelectionCancelled"; }
std::string debug_form(DoctorAborted) { return "DoctorAborted"; }
std::string debug_form(RecipeDeadline) { return "RecipeDeadline"; }
std::string debug_form(CalibrationCancelled) { return "CalibrationCancelled"; }

}  // namespace ovix::cli
