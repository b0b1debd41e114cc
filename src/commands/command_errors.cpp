/*
 * Turns a refused resource operation into a sentence for people and a JSON object for programs,
 * both built from the same fields and the same operation word.
 */
#include "commands/command_errors.hpp"

namespace ovix::cli {

std::string_view to_string(ResourceOperation op) noexcept {
  switch (op) {
    case ResourceOperation::Get: return "get";
    case ResourceOperation::Set: return "set";
    case ResourceOperation::Sub: return "sub";
  }
  // Reached only with a value outside the enumerators, as the switch returns for each of them.
  return "get";
}

std::string UnsupportedOperation::message() const {
  std::string caps;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) caps += ", ";
    caps += capabilities[i];
  }
  // The sentence says "none" for an empty list, while details() gives an empty array.
  if (caps.empty()) caps = "none";
  return "'" + path + "' does not support " + std::string(to_string(operation)) +
         ". Supported operations: " + caps +
         ". Run `ovix resources` to check what each resource supports";
}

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

}  // namespace ovix::cli
