/*
 * Instantiates the generic JSON writer for the manifest, so callers need only its declaration.
 */
#include "commands/logs/export_manifest.hpp"

#include "core/codec/json_write_impl.hpp"

namespace ovix::cli::logs {

std::string manifest_json(const ExportManifest& manifest) {
  return core::codec::to_json_text(manifest, base::json::Style::Pretty);
}

}  // namespace ovix::cli::logs
