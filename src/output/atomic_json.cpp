/*
 * The whole JSON text is built in memory inside the callback given to
 * `platform::write_file_atomically`, so a document that fails halfway yields an error instead of
 * partial text. The overload for a finished value wraps it in a callback and goes through the
 * other overload.
 */
#include "output/atomic_json.hpp"

namespace ovix::cli {

Result<void, platform::AtomicWriteError> write_json_atomically(
    const platform::AtomicTarget& target,
    const std::function<Result<void, std::string>(base::json::Writer&)>& write) {
  return platform::write_file_atomically(target, [&]() -> Result<std::string, std::string> {
    std::string text;
    base::json::Writer writer(text, base::json::Style::Pretty);
    // The message moves out as this callback's error; the partly filled `text` is dropped with the
    // scope.
    if (auto written = write(writer); !written) return fail(std::move(written.error()));
    text.push_back('\n');
    return text;
  });
}

Result<void, platform::AtomicWriteError> write_json_atomically(const platform::AtomicTarget& target,
                                                               const base::json::Value& document) {
  return write_json_atomically(target,
                               [&](base::json::Writer& writer) -> Result<void, std::string> {
                                 writer.value(document);
                                 return {};
                               });
}

}  // namespace ovix::cli
