/*
 * Turns a `CliError` into its JSON form in two steps: `from_cli_error` resolves the reason into
 * name, category and exit code, and `value` lays the fields out as an object.
 */
#include "output/error_object.hpp"

namespace ovix::cli {

ErrorObject ErrorObject::from_cli_error(const CliError& error) {
  ErrorObject object;
  object.reason = std::string(error_code_name(error.reason));
  object.message = error.message;
  object.hint = error.hint.value_or("");
  // The category comes from the reason, not from `code` below: after SIGTERM an interrupted run
  // has code 143 and still the kind "cancelled". Without a category, `kind` stays empty and is
  // written as null.
  if (const auto category = error_category_index(error.reason)) {
    object.kind = std::string(error_category_word(*category));
  }
  object.docs = error.docs;
  object.extra = error.extra;
  object.code = exit_code_of_error(error);
  return object;
}

base::json::Value ErrorObject::value() const {
  base::json::Object object;
  object.insert("code", code);
  // Only "docs" can be missing from the object; an absent hint is written as "".
  if (docs) object.insert("docs", *docs);
  object.insert("hint", hint);
  object.insert("kind", kind ? base::json::Value(*kind) : base::json::Value(nullptr));
  object.insert("message", message);
  object.insert("reason", reason);
  // Extra fields come last, so one named like a fixed key replaces it.
  for (const base::json::Member& member : extra) object.insert(member.key, member.value);
  return base::json::Value(std::move(object));
}

base::json::Value ErrorObject::to_value(const CliError& error) {
  return from_cli_error(error).value();
}

base::json::Value error_document(const CliError& error) {
  base::json::Object document;
  document.insert("error", ErrorObject::to_value(error));
  return base::json::Value(std::move(document));
}

}  // namespace ovix::cli
