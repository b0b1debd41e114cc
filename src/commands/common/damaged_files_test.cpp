// Every stored file the program reads and then writes, damaged, followed through the call a
// command makes: the damaged bytes are never saved over. They are moved aside (same folder,
// "<name>.corrupt-<time>", said on standard error with the path) or left where they are with
// the failure that names them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/record/history.hpp"
#include "commands/update/update_state.hpp"
#include "core/codec/json_write.hpp"
#include "core/device_class.hpp"
#include "core/documents/recording_manifest.hpp"
#include "sdk/device/hand2/diagnostics/escalation.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/storage/install_state.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::cli {
namespace {

namespace fs = std::filesystem;

// Binary mode gives back the bytes as stored, NUL and line ends included. A file that cannot be
// opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folders come first because an ofstream creates none, and its failed open would go unnoticed
// here. The stream is a temporary, so the file is closed before the call under test opens it.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The files beside `path` that its move aside made.
std::vector<fs::path> moved_aside(const fs::path& path) {
  std::vector<fs::path> out;
  // With an error code, a folder that does not exist ends the loop and gives an empty list instead
  // of an exception.
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(path.filename().string() + ".corrupt-")) {
      out.push_back(it->path());
    }
  }
  return out;
}

constexpr const char* kGlove = "GLOVE-DAMAGED-1";

// Worked out anew on each call, because a row needs the path after its own home is in place.
fs::path params_file() { return sdk::user_params_path("", kGlove).value(); }

// A whole record with one entry; the "cut" row keeps only its first 20 characters, which is not
// complete JSON.
std::string escalation_v1() {
  sdk::EscalationRecord record;
  record.version = 1;
  record.seen.push_back({1, 2, 3, false, false});
  return core::codec::to_json_text(record, base::json::Style::Pretty);
}

// The caller picks the version: 1 is cut short for one row, while 2 stays whole, so that only its
// version can get it refused.
std::string recording_manifest(std::uint32_t version) {
  core::documents::RecordingManifest manifest;
  manifest.schema_version = version;
  manifest.run_id = "run-1";
  return core::codec::to_json_text(manifest, base::json::Style::Pretty);
}

// What a row's call did: the text it failed or reported with (empty for none).
using Call = std::function<std::string(const fs::path& home)>;

// One kind of stored file and the outcome expected for it. The test asks for `path` first, writes
// the damage there, then runs `read_then_write` with the same home.
struct StoredFile {
  const char* name;
  std::function<fs::path(const fs::path& home)> path;
  Call read_then_write;
  bool moved;           // moved aside (else left in place)
  // When empty, both checks of the reported text are skipped.
  std::string failure;  // a part of what the call reports, with the file's path (or folder's)
  bool names_folder = false;
};

const StoredFile kParamStore{
    "parameter store", [](const fs::path&) { return params_file(); },
    [](const fs::path&) {
      const auto store = sdk::load_device_param_store(kGlove, core::kDeviceClassGlove);
      std::string said;
      // A key the damaged file may hold is not "unset": its read names the parse error.
      auto value = store->get_value("calibration.tip_offsets");
      if (!value) said = value.error().message();
      auto set = store->set_value_persisted(sdk::kTactileSensitivityKey, toml::value<double>(1.1));
      EXPECT_TRUE(set) << set.error().message();
      EXPECT_NE(read_bytes(params_file()).find("sensitivity = 1.1"), std::string::npos);
      return said;
    },
    true, "failed to parse param file "};

const StoredFile kUserRegistry{
    "user registry", [](const fs::path&) { return sdk::user_registry_path(); },
    [](const fs::path&) {
      // A success returns empty text, in which the expected message cannot be found, so the row
      // passes only when creating the user is refused.
      auto created = sdk::create_sdk_user("Ann", std::nullopt, std::nullopt);
      return created ? std::string() : created.error().message();
    },
    false, "failed to parse SDK user registry "};

const StoredFile kEscalation{
    "escalation record", [](const fs::path&) { return sdk::escalation_record_path("SN-DAMAGED"); },
    [](const fs::path&) {
      // What the diagnostics pipeline does: load, then save the state that grew.
      const fs::path path = sdk::escalation_record_path("SN-DAMAGED");
      sdk::EscalationState state = sdk::escalation_state_from(sdk::load_escalation_record(path));
      state.seen.emplace(sdk::DiagPair{4, 5}, 6);
      EXPECT_TRUE(sdk::save_escalation_record(path, sdk::escalation_record_from(state)));
      return std::string();
    },
    true, ""};

const StoredFile kTelemetryId{
    "telemetry id",
    [](const fs::path& home) { return home / ".ovix" / "telemetry" / "telemetry_id"; },
    [](const fs::path&) {
      EXPECT_TRUE(sdk::load_or_create_telemetry_id());
      return std::string();
    },
    true, ""};

const StoredFile kStorageFlags{
    "storage flags", [](const fs::path& home) { return home / ".ovix" / "sdk" / "storage.json"; },
    [](const fs::path&) {
      // The callback drops the notice, since the captured standard error has to begin with the
      // warning about the damaged file.
      sdk::ensure_privacy_notice_shown([](std::string_view) {}, false);
      return std::string();
    },
    true, ""};

const StoredFile kUpdateState{
    "update state", [](const fs::path& home) { return home / ".ovix" / "cli" / "state.json"; },
    [](const fs::path& home) {
      const fs::path path = home / ".ovix" / "cli" / "state.json";
      // The damaged state loads as none, and the save that follows must leave a file at the same
      // path that loads again.
      EXPECT_FALSE(load_update_state_at(path));
      save_update_state_at(path, {1, "1.0.0", "1.1.0", "https://example.invalid/r", 1});
      EXPECT_TRUE(load_update_state_at(path));
      return std::string();
    },
    true, ""};

const StoredFile kRecordingManifest{
    "recording manifest",
    [](const fs::path& home) { return home / "recordings" / "run-1" / "manifest.json"; },
    [](const fs::path& home) {
      // A bad manifest must not fail the whole listing: the result is there, with no recordings
      // and the reason among its failures.
      auto history = record::collect_recording_history(home / "recordings", std::nullopt);
      EXPECT_TRUE(history);
      // EXPECT_TRUE does not end the call, so this return keeps the lines below from using a
      // result that is not there.
      if (!history) return std::string();
      EXPECT_TRUE(history->recordings.empty());
      return history->failures.empty() ? std::string() : history->failures[0];
    },
    false,
    "recording manifest",
    true};

TEST(DamagedStoredFiles, AreNeverSavedOver) {
  constexpr char kGarbage[] = "\x00\xff{{ not = [ this \x1b";
  // Built from the pointer alone, the string would end at the leading NUL and be empty. The array
  // has 20 bytes; without the closing NUL, 19 remain.
  const std::string garbage(kGarbage, sizeof kGarbage - 1);  // the NUL byte included
  struct Row {
    const StoredFile* file;
    const char* damage;
    std::string bytes;
  };
  const Row rows[] = {
      {&kParamStore, "a value cut",
       "[calibration]\ntip_offsets = [1.0, 2.0]\n[imu_mount]\nmeta = \"ab"},
      {&kParamStore, "garbage", garbage},
      {&kUserRegistry, "cut", "current_user_id = \"\"\n[[users]]\nuser_id = \"a"},
      {&kUserRegistry, "garbage", garbage},
      {&kEscalation, "cut", escalation_v1().substr(0, 20)},
      {&kEscalation, "garbage", garbage},
      {&kEscalation, "a newer version", R"({"version": 2, "seen": []})"},
      {&kTelemetryId, "cut to nothing", "\n"},
      {&kStorageFlags, "cut", "{\"privacy_notice_sh"},
      {&kStorageFlags, "garbage", garbage},
      {&kUpdateState, "cut", "{\"checked_at\": 1, \"current_ver"},
      {&kUpdateState, "garbage", garbage},
      {&kRecordingManifest, "cut", recording_manifest(1).substr(0, 30)},
      {&kRecordingManifest, "garbage", garbage},
      {&kRecordingManifest, "a newer version", recording_manifest(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file->name) + ", " + row.damage);
    // Each row gets a new home, so that a file moved aside by one row is not counted in the next
    // row for the same file.
    sdk::testing::TestHome home;
    const fs::path path = row.file->path(home.path());
    write_bytes(path, row.bytes);
    ::testing::internal::CaptureStderr();
    const std::string reported = row.file->read_then_write(home.path());
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (!row.file->failure.empty()) {
      EXPECT_NE(reported.find(row.file->failure), std::string::npos) << reported;
      // The manifest's failure is searched for the run's folder, "recordings/run-1", and not for
      // the manifest.json in it.
      const fs::path named = row.file->names_folder ? path.parent_path() : path;
      EXPECT_NE(reported.find(named.string()), std::string::npos) << reported;
    }
    const std::vector<fs::path> aside = moved_aside(path);
    if (row.file->moved) {
      EXPECT_EQ(aside.size(), 1u) << said;
      // Without exactly one file aside the checks below have nothing sure to read, so this row
      // ends and the next ones still run.
      if (aside.size() != 1) continue;
      EXPECT_EQ(read_bytes(aside[0]), row.bytes);
      EXPECT_NE(read_bytes(path), row.bytes);
      EXPECT_TRUE(said.starts_with("warning: ")) << said;
      EXPECT_NE(said.find(path.string() + " is damaged ("), std::string::npos) << said;
      EXPECT_NE(said.find("; moved it aside to " + aside[0].string() + "\n"), std::string::npos)
          << said;
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(read_bytes(path), row.bytes);
    }
  }
}

// Only blank content counts as damage for this file. The id comes back without the spaces and line
// end around it, but the file is not rewritten in that trimmed form.
TEST(DamagedStoredFiles, ATelemetryIdThatIsNotBlankIsKeptAsItIs) {
  sdk::testing::TestHome home;
  const fs::path path = home.path() / ".ovix" / "telemetry" / "telemetry_id";
  write_bytes(path, "  not-a-uuid \n");
  EXPECT_EQ(sdk::load_or_create_telemetry_id(), "not-a-uuid");
  EXPECT_EQ(read_bytes(path), "  not-a-uuid \n");
  EXPECT_TRUE(moved_aside(path).empty());
}

}  // namespace
}  // namespace ovix::cli
