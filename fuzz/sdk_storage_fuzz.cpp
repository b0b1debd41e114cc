// The SDK storage readers under arbitrary bytes: the first byte picks the reader, the rest is
// its input. Device flash-log replies and telemetry queue batches return a value or a refusal
// and never read past their input; a batch that is accepted serialises back to exactly its
// bytes. The bundle manifest reader accepts only what writes out and reads back the same, and
// every archive or manifest name the import accepts stays a relative path below its folder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/documents/documents.hpp"
#include "sdk/device_log/flash_replies.hpp"
#include "sdk/storage/bundle_paths.hpp"
#include "sdk/telemetry/queue.hpp"

namespace {

using namespace ovix;

void check_bundle_name(std::string_view name) {
  auto path = sdk::normalize_bundle_path(name);
  if (!path) return;
  if (path->is_absolute()) std::abort();
  for (const auto& part : *path) {
    const std::string text = part.string();
    if (text == ".." || text == "." || text.empty() || text.find('\\') != std::string::npos) {
      std::abort();
    }
  }
  if (sdk::validate_path_segment(name) && (name == ".." || name.find('/') != std::string::npos)) {
    std::abort();
  }
}

void check_manifest(std::string_view text) {
  auto manifest = core::codec::from_json_text<core::documents::BundleManifest>(text);
  if (!manifest) return;
  const std::string once = core::codec::to_json_text(*manifest);
  auto again = core::codec::from_json_text<core::documents::BundleManifest>(once);
  if (!again || core::codec::to_json_text(*again) != once) std::abort();
  for (const auto& device : manifest->devices) {
    check_bundle_name(device.device_sn);
    for (const auto& bag : device.bags) check_bundle_name(bag.path);
    for (const auto& run : device.tactile.runs) check_bundle_name(run.name);
  }
  if (manifest->user) {
    for (const auto* meta :
         {&manifest->user->hand_models.left, &manifest->user->hand_models.right}) {
      if (meta->path) check_bundle_name(*meta->path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (const auto chunk = sdk::parse_chunk_reply(in)) {
        if (chunk->data.size() > in.size()) std::abort();
      }
      (void)sdk::parse_record_state(in);
      if (const auto window = sdk::parse_window_reply(in)) {
        if (window->data.size() > window->echo.length) std::abort();
      }
      (void)sdk::parse_flash_head(in);
      if (const auto record = sdk::decode_flash_log_payload(in)) {
        (void)sdk::flash_log_json_line(*record);
      }
      break;
    case 1:
      (void)sdk::decode_flash_kv_reply(in);
      break;
    case 2:
      if (const auto batch = sdk::parse_event_batch(text)) {
        if (sdk::serialize_event_batch(*batch) != text) std::abort();
      }
      (void)sdk::gunzip(text, 1 << 20);
      break;
    case 3:
      check_manifest(text);
      break;
    default:
      check_bundle_name(text);
      break;
  }
  return 0;
}
