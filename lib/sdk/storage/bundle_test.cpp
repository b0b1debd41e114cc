// Export and import of user-data bundles, end to end in a test home, and the import's refusal
// of hostile archives and inconsistent manifests.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/toml_library.hpp"
#include "core/documents/documents.hpp"
#include "core/records/tactile_bag.hpp"
#include "sdk/storage/bundle_export.hpp"
#include "sdk/storage/bundle_import.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/test_bag.hpp"
#include "sdk/storage/test_zip.hpp"
#include "support/bytes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/loader.hpp"
#include "tactile_calibrator/mlp.hpp"
#include "tactile_calibrator/random.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
namespace docs = core::documents;
using testing::ZipEntry;

using test::bytes_of;

// Tests call this again to get the digest of a bag written earlier, so the same frame count must
// give the same bytes.
std::string bag_bytes(std::uint32_t frames) {
  auto b = core::encode_tactile_bag(testing::valid_tactile_bag(frames));
  return {b.begin(), b.end()};
}

// One name for each motion step, which makes a run complete. The order matters: tests compare this
// list directly with the names found in a run folder.
const std::vector<std::string> kStepBags = {"step1_flat.bag", "step2_fist.bag", "step3_pinch.bag",
                                            "step4_spread.bag"};

/// The parameters of a contact model that loads (every taxel valid, threshold 2).
tactile::Bytes loadable_npz() {
  tactile::ContactParams p = tactile::default_contact_params();
  // One index walks both arrays, so they must have the same length.
  for (std::size_t i = 0; i < p.z_threshold.size(); ++i) {
    p.z_threshold[i] = 2.0f;
    p.valid_mask[i] = 1;
  }
  return tactile::encode_contact_params(p);
}

/// Weights that load with `loadable_npz`.
tactile::Bytes loadable_weights() {
  // A new generator with a fixed seed on each call keeps the weights from depending on which tests
  // ran before.
  tactile::Rng rng(7);
  return tactile::BaselineMlp<float>(40, tactile::kTactilePixels, 0.1f, 0.0f, rng)
      .save_safetensors();
}

/// Storage content of one user, written the way the SDK writes it.
struct Storage {
  std::string user_id;

  void hand_model(HandSide side, const std::string& text) const {
    // The ASSERT macros need a function that returns void. A failure in one of these helpers ends
    // the helper, not the test that called it.
    ASSERT_TRUE(write_user_hand_model(user_id, side, text));
  }
  void tactile_model(const std::string& sn) const {
    auto paths = tactile_model_paths(user_id, sn);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(tactile::publish_contact_model(paths->dir, loadable_weights(), loadable_npz(), {}));
  }
  // Writes the bags straight into the run folder without checking the name or the set of bags, so
  // tests can also make partial, incomplete or misnamed runs.
  void run(const std::string& sn, const std::string& name,
           const std::vector<std::string>& bags = kStepBags, std::uint32_t frames = 3) const {
    auto dir = tactile_calibration_data_dir(user_id, sn);
    ASSERT_TRUE(dir);
    for (const auto& bag : bags) test::write_file(*dir / name / bag, bag_bytes(frames));
  }
  // Takes a TOML node and not a double, so that a test can store an integer and check how the
  // export treats it.
  void sensitivity(const std::string& sn, const toml::node& value) const {
    auto store = SdkParamStore::load(sn, core::kDeviceClassGlove, user_id);
    ASSERT_TRUE(store);
    std::vector<ParamEntry> entries;
    entries.emplace_back("algorithms.tactile_binary.sensitivity", clone_node(value));
    ASSERT_TRUE((*store)->set_values(user_id, entries));
  }
};

UserInfo make_user(const std::string& name) {
  auto user = create_sdk_user(name, std::nullopt, std::nullopt);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(user) << user.error().message();
  return *user;
}

// Keeps the order of the plan, so comparisons with the result check the order of the archive
// entries as well.
std::vector<std::string> entry_names(const std::vector<BundleFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.entry_name);
  return out;
}

// Gives the first line with this name and serial, or null. Without `sn` only user-level lines
// match, since an absent serial equals only another absent one. The pointer goes into `report` and
// is good only while that vector lives unchanged.
const BundleArtifact* find_line(const std::vector<BundleArtifact>& report, std::string_view name,
                                std::optional<std::string> sn = std::nullopt) {
  for (const auto& a : report) {
    if (a.name == name && a.device_sn == sn) return &a;
  }
  return nullptr;
}

/// The central directory records of an archive: name, method, DOS time and date.
struct CentralRecord {
  std::string name;
  std::uint16_t method;
  std::uint16_t time;
  std::uint16_t date;
};
// Finds the records by searching for their signature, then reads the little-endian fields at fixed
// offsets: method at 10, time at 12, date at 14 and name length at 28. The name follows the 46
// fixed bytes.
std::vector<CentralRecord> central_records(const std::string& zip) {
  auto u16 = [&](std::size_t at) {
    // Without the casts a byte from 0x80 up could be sign-extended and spoil the other half of the
    // number.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) |
                                      (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  std::vector<CentralRecord> out;
  // The bound keeps the whole fixed part of a record inside the archive, so the `u16` reads below
  // need no check of their own.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (std::memcmp(zip.data() + at, "PK\x01\x02", 4) != 0) continue;
    const std::uint16_t name_len = u16(at + 28);
    out.push_back({zip.substr(at + 46, name_len), u16(at + 10), u16(at + 12), u16(at + 14)});
  }
  return out;
}

/// Every file below `root`, relative, with the digest of its content; parameter files, which
/// carry their save time, with their values only.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A map sorts by name, so two trees compare equal whatever order the file system lists them in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are passed over, so an empty folder makes no difference between two trees.
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), root).string();
    if (name.starts_with("params/")) {
      toml::table t = toml::parse_file(e.path().string());
      // The save time is in the "meta" table; with it, two saves of equal values would differ.
      t.erase("meta");
      std::ostringstream text;
      text << t;
      out[name] = text.str();
    } else {
      out[name] = base::sha256_hex(test::read_file(e.path()));
    }
  }
  return out;
}

bool has_temporary_sibling(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // The dot after the tag matters: a sibling such as ".run_7.partial.<id>" is found, while a run
    // folder merely named "run_c.partial" is not.
    if (name.find(".partial.") != std::string::npos || name.find(".old.") != std::string::npos ||
        name.ends_with(".old") || name.ends_with(".tmp")) {
      return true;
    }
  }
  return false;
}

// --- export ------------------------------------------------------------------------------

TEST(ExportUserBundle, OnlyALeftHandModel) {
  // The storage calls take no root folder, so the test home has to exist before the first user is
  // created.
  testing::TestHome home;
  const UserInfo alice = make_user("Alice");
  Storage{alice.user_id}.hand_model(HandSide::Left, "<robot name='l'/>");
  auto plan = export_user_bundle(alice);
  ASSERT_TRUE(plan) << plan.error().message();
  // A missing side adds no archive entry. It appears only in the manifest, with its reason and
  // without a path.
  EXPECT_EQ(entry_names(plan->files), std::vector<std::string>{"user/hand-models/left_hand.urdf"});
  const auto& models = plan->manifest.user->hand_models;
  EXPECT_EQ(models.left.state, ArtifactState::Present);
  EXPECT_EQ(models.left.sha256, base::sha256_hex("<robot name='l'/>"));
  EXPECT_EQ(models.right.state, ArtifactState::Missing);
  EXPECT_EQ(models.right.reason, ArtifactReason::FileMissing);
  EXPECT_FALSE(models.right.path);
  EXPECT_TRUE(plan->manifest.devices.empty());
  EXPECT_EQ(plan->manifest.owner.sdk_user_id, alice.user_id);
  EXPECT_EQ(plan->manifest.manifest_version, 3u);

  // The archive: manifest first, deflated, the fixed 1980-01-01 entry time.
  test::TempDir out;
  ASSERT_TRUE(write_bundle_zip(out / "b.zip", plan->manifest, plan->files));
  // The records are read from the raw bytes, so these checks do not depend on a ZIP library's view
  // of the archive.
  const auto records = central_records(test::read_file(out / "b.zip"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "manifest.json");
  EXPECT_EQ(records[1].name, "user/hand-models/left_hand.urdf");
  for (const auto& r : records) {
    // Method 8 is deflate. A DOS date holds years since 1980 from bit 9, the month from bit 5 and
    // the day below: 0x21 is 0, 1 and 1, thus 1980-01-01. With a fixed time, the age of the source
    // files does not show in the archive.
    EXPECT_EQ(r.method, 8) << r.name;
    EXPECT_EQ(r.time, 0) << r.name;
    EXPECT_EQ(r.date, 0x21) << r.name;
  }
}

TEST(ExportUserBundle, NothingToCarry) {
  testing::TestHome home;
  const UserInfo alice = make_user("Alice");
  // A models file yields the candidate "left", dropped because it carries nothing.
  test::write_file(*user_models_dir(alice.user_id) / "left_hand.urdf.bak_hand", "x");
  auto plan = export_user_bundle(alice);
  ASSERT_FALSE(plan);
  // The message gives the display name, not the user id.
  EXPECT_EQ(plan.error().message(), "Internal error: no calibration data found for user Alice");
}

TEST(ExportUserBundle, DevicesModelsSensitivityAndTheNewestCompleteRun) {
  testing::TestHome home;
  const UserInfo alice = make_user("Alice");
  const Storage s{alice.user_id};
  // ABC123: a params file and a tactile folder give one device; a sensitivity stored as the
  // integer 2; the model lacks contact.json.
  s.sensitivity("ABC123", toml::value<std::int64_t>(2));
  auto paths = tactile_model_paths(alice.user_id, "ABC123");
  // Neither text is a loadable model. Because the set is incomplete, the export reports the model
  // as missing and goes on, where a complete set that does not load ends the export.
  test::write_file(paths->safetensors, "w");
  test::write_file(paths->npz, "n");
  // S2: a full model, runs of which only run_b counts.
  s.tactile_model("S2");
  // Two complete runs: run_b comes later both by name and in order of writing, and is the one
  // expected. The other three each break one rule: the ".partial" ending, a missing step 3, and a
  // name without "run_".
  s.run("S2", "run_a");
  s.run("S2", "run_b");
  s.run("S2", "run_c.partial");
  s.run("S2", "run_d", {"step1_a.bag", "step2_a.bag", "step4_a.bag"});
  s.run("S2", "zz_not_a_run");
  // A device folder name that fails the serial rule is no candidate.
  fs::create_directories(*user_base_dir(alice.user_id) / "tactile" / "bad name");

  auto plan = export_user_bundle(alice);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->manifest.devices.size(), 2u);
  const auto& abc = plan->manifest.devices[0];
  EXPECT_EQ(abc.device_sn, "ABC123");
  EXPECT_EQ(abc.tactile.model.state, ArtifactState::Missing);
  EXPECT_EQ(abc.tactile.model.reason, ArtifactReason::IncompletePair);
  // Stored as the integer 2, and read back from the manifest as a floating-point value.
  EXPECT_EQ(abc.tactile.params.sensitivity, 2.0);
  EXPECT_EQ(find_line(plan->report, "tactile.params", "ABC123")->state, ArtifactState::Present);

  const auto& s2 = plan->manifest.devices[1];
  EXPECT_EQ(s2.tactile.model.state, ArtifactState::Present);
  // The digest covers the file's bytes as stored, so it can be worked out from the same encoder
  // output.
  EXPECT_EQ(s2.tactile.model.npz_sha256, base::sha256_hex(loadable_npz()));
  ASSERT_EQ(s2.tactile.runs.size(), 1u);
  EXPECT_EQ(s2.tactile.runs[0].name, "run_b");
  EXPECT_EQ(s2.tactile.runs[0].source_user_id, alice.user_id);
  ASSERT_EQ(s2.bags.size(), 4u);
  // A bag is listed by its full archive path, from which the import can tell its device and run.
  EXPECT_EQ(s2.bags[0].path, "devices/S2/tactile-runs/run_b/step1_flat.bag");
  EXPECT_EQ(s2.bags[0].frames, 3u);
  EXPECT_EQ(s2.bags[0].sha256, base::sha256_hex(bag_bytes(3)));
  // ABC123 contributes nothing here, although two of its model files exist: an incomplete model is
  // not packed. For S2 the three model files come before the bags, which follow in step order.
  EXPECT_EQ(entry_names(plan->files),
            (std::vector<std::string>{
                "devices/S2/tactile/contact.safetensors", "devices/S2/tactile/contact.npz",
                "devices/S2/tactile/contact.json", "devices/S2/tactile-runs/run_b/step1_flat.bag",
                "devices/S2/tactile-runs/run_b/step2_fist.bag",
                "devices/S2/tactile-runs/run_b/step3_pinch.bag",
                "devices/S2/tactile-runs/run_b/step4_spread.bag"}));
  // The integer sensitivity is written as a float.
  const std::string text = core::codec::to_json_text(plan->manifest, base::json::Style::Pretty);
  // The text is searched because the parsed number would not show the difference between 2 and
  // 2.0.
  EXPECT_NE(text.find("\"sensitivity\": 2.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"kind\": \"ovix_user_data\",\n"), std::string::npos) << text;
}

TEST(ExportUserBundle, AModelThatDoesNotLoadIsRefusedNotPacked) {
  testing::TestHome home;
  const UserInfo alice = make_user("Alice");
  const Storage s{alice.user_id};
  // Starts from a model that loads, so that the shortened weights are the one thing wrong with it.
  s.tactile_model("S2");
  auto paths = tactile_model_paths(alice.user_id, "S2");
  // The weights cut in half: the three files are there, the model does not load.
  auto weights = loadable_weights();
  weights.resize(weights.size() / 2);
  test::write_file(paths->safetensors, std::string(weights.begin(), weights.end()));
  auto plan = export_user_bundle(alice);
  // A complete model that does not load fails the whole export. A bad bag, by contrast, costs only
  // its run.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), SdkError::Kind::InvalidData);
  // Only the start is compared, as the rest is the loader's own description of the failure.
  EXPECT_TRUE(plan.error().message().starts_with(
      "Invalid data: tactile contact model of device S2 does not load: "))
      << plan.error().message();
}

TEST(ExportUserBundle, ARunWithABadBagIsSkippedAndReported) {
  testing::TestHome home;
  const UserInfo alice = make_user("Alice");
  const Storage s{alice.user_id};
  // The model leaves the bundle something to carry once the run is dropped; an export with no
  // content at all is an error.
  s.tactile_model("S1");
  s.run("S1", "run_1");
  const fs::path run_dir = *tactile_calibration_data_dir(alice.user_id, "S1") / "run_1";
  // The file keeps its name, so the run still looks complete by its bag names and only reading the
  // content can reject it.
  test::write_file(run_dir / "step3_pinch.bag", "not a bag");
  auto plan = export_user_bundle(alice);
  ASSERT_TRUE(plan) << plan.error().message();
  const BundleArtifact* run = find_line(plan->report, "tactile.run", "S1");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->state, ArtifactState::Skipped);
  EXPECT_EQ(run->reason, ArtifactReason::InvalidBagContract);
  // The report gives the folder on this machine, not a path inside the archive.
  EXPECT_EQ(run->path, run_dir.string());
  // One bad bag drops all four: neither the run nor its three good bags may stay in the manifest.
  EXPECT_TRUE(plan->manifest.devices[0].bags.empty());
  EXPECT_TRUE(plan->manifest.devices[0].tactile.runs.empty());
}

TEST(PublishUserBundle, ReplacesAFileAndRefusesAFolder) {
  test::TempDir dir;
  test::write_file(dir / "old.zip", "old");
  test::write_file(dir / "new1", "new");
  // Publishing moves the new file over the old one. Afterwards the folder holds only the target,
  // so "new1" is gone.
  ASSERT_TRUE(publish_user_bundle(dir / "new1", dir / "old.zip"));
  EXPECT_EQ(test::read_file(dir / "old.zip"), "new");
  EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"old.zip"});

  // The folder has something in it, so the test can see that a refusal leaves the content alone.
  fs::create_directories(dir / "folder.zip" / "inside");
  test::write_file(dir / "new2", "new");
  auto refused = publish_user_bundle(dir / "new2", dir / "folder.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("Internal error: failed to replace {}: export path exists and is not a file",
                  (dir / "folder.zip").string()));
  EXPECT_TRUE(fs::is_directory(dir / "folder.zip" / "inside"));
  // The new file is removed on a refusal too, so a caller cannot publish the same file again under
  // another name.
  EXPECT_FALSE(fs::exists(dir / "new2"));
}

TEST(ExportUserBundleTo, NeedsAZipName) {
  testing::TestHome home;
  const UserInfo alice = make_user("Alice");
  Storage{alice.user_id}.hand_model(HandSide::Left, "l");
  // The ending is compared with case: ".ZIP" is refused, and nothing is written under that name.
  auto wrong = export_user_bundle_to(alice.user_id, home.path() / "out.ZIP");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Internal error: export path must end in .zip");
  EXPECT_FALSE(fs::exists(home.path() / "out.ZIP"));
}

// --- export, then import on another machine -------------------------------------------------

TEST(UserBundle, ExportThenImportRestoresEveryFile) {
  // Lies outside both test homes, so the bundle outlives the first one.
  test::TempDir bundles;
  const fs::path bundle = bundles / "nested" / "user_data.zip";
  std::map<std::string, std::string> source_tree;
  std::string alice_id;
  {
    // This home ends with the block, before the second one is made. The id, the file tree and the
    // bundle are all that pass from one "machine" to the other.
    testing::TestHome home;
    const UserInfo alice = make_user("Alice");
    alice_id = alice.user_id;
    const Storage s{alice.user_id};
    s.hand_model(HandSide::Left, "<robot name='left'/>");
    s.hand_model(HandSide::Right, "<robot name='right'/>");
    s.tactile_model("S1");
    s.sensitivity("S1", toml::value<double>(0.75));
    s.run("S1", "run_7");
    // The export must replace a file that is already at the target.
    test::write_file(bundle, "an older bundle");
    auto exported = export_user_bundle_to(alice.user_id, bundle);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->path, bundle.string());
    // Taken after the export, so it describes the storage as the export left it.
    source_tree = tree(*user_base_dir(alice.user_id));
    EXPECT_FALSE(has_temporary_sibling(bundles.path()));
  }

  testing::TestHome other;
  std::vector<std::pair<std::string, HandSide>> updates;
  // The callback receives a view of the user id; `emplace_back` copies it into a string that
  // outlives the call. Two hand models are installed, hence two calls.
  auto imported = import_bundle_for_owner(
      bundle, [&](std::string_view id, HandSide side) { updates.emplace_back(id, side); });
  ASSERT_TRUE(imported) << imported.error().message();
  // The user does not exist in this home before. The import creates it under the id and display
  // name from the bundle.
  EXPECT_EQ(imported->user.user_id, alice_id);
  EXPECT_EQ(imported->user.display_name, "Alice");
  EXPECT_EQ(imported->device_sns, std::vector<std::string>{"S1"});
  EXPECT_EQ(updates.size(), 2u);
  const fs::path base = *user_base_dir(alice_id);
  // Digests show that models and bags arrived byte for byte, while parameter files are compared by
  // value because the import saves them anew.
  EXPECT_EQ(tree(base), source_tree);
  EXPECT_FALSE(has_temporary_sibling(other.path()));
  for (const char* name : {"hand_model.left", "hand_model.right"}) {
    ASSERT_NE(find_line(imported->report, name), nullptr) << name;
    EXPECT_EQ(find_line(imported->report, name)->state, ArtifactState::Present);
  }
  for (const char* name : {"tactile.model", "tactile.params", "tactile.run"}) {
    ASSERT_NE(find_line(imported->report, name, "S1"), nullptr) << name;
    EXPECT_EQ(find_line(imported->report, name, "S1")->state, ArtifactState::Present) << name;
  }
  // No staging folder is left in the temporary folder of this process.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    // The process id in the name keeps folders of other processes, which share the temporary
    // folder, out of the check.
    EXPECT_FALSE(
        e.path().filename().string().starts_with(fmt::format("ovix-user-data-{}-", ::getpid())));
  }

  // Importing again replaces the run folder and leaves no sibling.
  const fs::path run = *tactile_calibration_data_dir(alice_id, "S1") / "run_7";
  // This file is not in the bundle. It disappears only if the import replaces the run folder as a
  // whole; copying the bags over the old ones would leave it behind.
  test::write_file(run / "stray.bag", "x");
  ASSERT_TRUE(import_bundle_for_owner(bundle));
  EXPECT_FALSE(fs::exists(run / "stray.bag"));
  EXPECT_EQ(test::file_names(run), kStepBags);
  EXPECT_FALSE(has_temporary_sibling(other.path()));
}

// --- import of hand-made archives --------------------------------------------------------------

/// A manifest for `owner` with the given devices and a left hand model entry when `left` is
/// the model's text.
docs::BundleManifest manifest_of(std::optional<std::string> left, std::string owner = "u_bob",
                                 bool is_default = false) {
  // The result is a valid version 3 manifest that tests then alter in one place. Without `left`
  // both sides are missing and no hand model file is needed in the archive.
  docs::BundleManifest m;
  m.kind = "ovix_user_data";
  m.manifest_version = 3;
  m.created_at = "2026-01-01T00:00:00+00:00";
  m.owner = {owner, "Bob", is_default};
  docs::UserMeta user;
  user.hand_models.left = {ArtifactState::Missing, ArtifactReason::FileMissing, {}, {}};
  user.hand_models.right = {ArtifactState::Missing, ArtifactReason::FileMissing, {}, {}};
  if (left) {
    // The digest comes from the given text, so an archive entry with any other text fails the
    // digest check.
    user.hand_models.left = {ArtifactState::Present, std::nullopt,
                             "user/hand-models/left_hand.urdf", base::sha256_hex(*left)};
  }
  m.user = user;
  return m;
}

/// A device carrying one complete run of 3-frame bags (files added to `entries`).
docs::DeviceManifest device_with_run(const std::string& sn, std::vector<ZipEntry>& entries) {
  docs::DeviceManifest d;
  d.device_sn = sn;
  // The contract the import demands: 24 x 31 = 744 pixels.
  d.tactile.shape = {24, 31};
  d.tactile.pixels = 744;
  // Marked missing, so the archive needs no model files for this device.
  d.tactile.model = {ArtifactState::Missing, ArtifactReason::IncompletePair, {}, {}, {}};
  d.tactile.runs.push_back({ArtifactState::Present, std::nullopt, "run_1", "u_bob"});
  for (const auto& name : kStepBags) {
    const std::string path = fmt::format("devices/{}/tactile-runs/run_1/{}", sn, name);
    // Path, digest and frame count agree with the entry added next. Both lists grow in step order,
    // so the last bag and the last entry are the same file, which the "bag contract" case relies
    // on.
    d.bags.push_back({path, base::sha256_hex(bag_bytes(3)), 3});
    entries.push_back({path, bag_bytes(3)});
  }
  return d;
}

fs::path write_bundle(const fs::path& dir, const std::vector<ZipEntry>& entries) {
  // The name is the same on each call, so a later bundle in the same folder replaces the earlier
  // one.
  const fs::path path = dir / "b.zip";
  test::write_file(path, testing::build_zip(entries));
  return path;
}

ZipEntry manifest_entry(const docs::BundleManifest& m) {
  // The text is fixed at this point; a manifest changed afterwards needs a new entry.
  return {"manifest.json", core::codec::to_json_text(m, base::json::Style::Pretty)};
}

// Imports into a fresh staging folder and gives the error text, or "-> ok" on success, so that a
// table can state either outcome as a string. It works on the staging folder alone, and installing
// into the user's storage is a separate step.
std::string import_error(const fs::path& bundle) {
  auto staging = create_bundle_staging_dir();
  EXPECT_TRUE(staging);
  auto got = import_user_bundle(bundle, staging->path);
  std::error_code ec;
  // With an error code, a cleanup that fails does not throw and hide the result of the import.
  fs::remove_all(staging->path, ec);
  return got ? std::string("-> ok") : got.error().message();
}

TEST(ImportUserBundle, RefusesHostileArchives) {
  testing::TestHome home;
  test::TempDir dir;
  const std::string model = "<robot/>";
  // Announces the model's digest, so that together with `good_model` it forms a bundle that
  // imports. Each case then departs from that.
  const ZipEntry good_manifest = manifest_entry(manifest_of(model));
  const ZipEntry good_model{"user/hand-models/left_hand.urdf", model};
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string expected;  // whole text, or a prefix ending in "..."
  };
  ZipEntry link{"devices/S1/link", "/etc"};
  // The POSIX mode of a symbolic link, 0120000, with permissions 0777. The entry's data is the
  // link's target.
  link.unix_mode = 0120777;
  ZipEntry lying{"devices/S1/big", "small"};
  // One byte over the limit of 67,108,864 (64 MiB), while the content has 5 bytes. The announced
  // size alone must be enough for a refusal.
  lying.announced_size = 67'108'865;
  ZipEntry broken{"devices/S1/x", "payload"};
  broken.raw_compressed = std::string("\xff\xfe\xfd\xfc not deflate", 16);
  // Most of these archives lack the hand model their manifest announces, yet the expected error is
  // about the odd entry. Entries are therefore judged before the files are matched against the
  // manifest.
  const std::vector<Case> cases = {
      {"climbs out", {good_manifest, {"../x", "x"}}, "Invalid data: unsafe zip entry: ../x"},
      {"climbs out deeper",
       {good_manifest, {"devices/../../x", "x"}},
       "Invalid data: unsafe zip entry: devices/../../x"},
      {"absolute", {good_manifest, {"/tmp/x", "x"}}, "Invalid data: unsafe zip entry: /tmp/x"},
      {"drive", {good_manifest, {"C:/x", "x"}}, "Invalid data: unsafe zip entry: C:/x"},
      // The ZIP reader turns the separators of archives made on Windows into "/".
      {"backslash",
       {good_manifest, {"devices\\..\\..\\x", "x"}},
       "Invalid data: unsafe zip entry: devices/../../x"},
      {"foreign top folder",
       {good_manifest, {"notes.txt", "x"}},
       "Invalid data: unexpected zip entry: notes.txt"},
      {"link", {good_manifest, link}, "Invalid data: unexpected zip entry: devices/S1/link"},
      {"announced size",
       {good_manifest, lying},
       "Invalid data: zip entry exceeds user data bundle size limits"},
      {"broken deflate", {good_manifest, broken}, "Invalid data: failed to extract zip entry: ..."},
      {"no manifest", {good_model}, "Invalid data: failed to read manifest: ..."},
      {"manifest not JSON",
       {{"manifest.json", "{\"kind\": "}, good_model},
       "Invalid data: failed to parse manifest: ..."},
      {"changed hand model",
       {good_manifest, {"user/hand-models/left_hand.urdf", "<robot x/>"}},
       fmt::format("Invalid data: hand_model.left sha256 mismatch: {} != {}",
                   base::sha256_hex("<robot x/>"), base::sha256_hex(model))},
  };
  for (const auto& c : cases) {
    const fs::path bundle = write_bundle(dir.path(), c.entries);
    const std::string got = import_error(bundle);
    if (c.expected.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix; what follows is the text of a
      // library.
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // Nothing was written beside the bundle or in the test home.
    EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"b.zip"}) << c.name;
    // Even creating the user would make this folder, so its absence shows that a refused bundle
    // leaves no trace in storage.
    EXPECT_FALSE(fs::exists(home.path() / ".ovix")) << c.name;
  }
  // A missing bundle and a file that is not an archive give different kinds of error.
  EXPECT_EQ(import_error(dir / "none.zip"),
            "Path not found: bundle not found: " + (dir / "none.zip").string());
  test::write_file(dir / "text.zip", "just text, no archive");
  EXPECT_TRUE(
      import_error(dir / "text.zip").starts_with("Invalid data: failed to read bundle zip: "))
      << import_error(dir / "text.zip");
}

TEST(ImportUserBundle, EntrySizeLimitIsInclusive) {
  testing::TestHome home;
  test::TempDir dir;
  const ZipEntry manifest = manifest_entry(manifest_of("<robot/>"));
  const ZipEntry model{"user/hand-models/left_hand.urdf", "<robot/>"};
  // 64 MiB exactly: this size passes and one byte more fails.
  const std::string limit(67'108'864, '\0');
  // The manifest does not mention "devices/big", and the import still succeeds: an unlisted entry
  // is accepted below devices/, whereas one outside the known top folders is refused.
  EXPECT_EQ(import_error(write_bundle(dir.path(), {manifest, model, {"devices/big", limit}})),
            "-> ok");
  EXPECT_EQ(import_error(write_bundle(dir.path(), {manifest, model, {"devices/big", limit + "x"}})),
            "Invalid data: zip entry exceeds user data bundle size limits");
  // The same entry announcing a small size is stopped too: by the copy's own count or by the
  // reader's size check, whichever comes first.
  ZipEntry lying{"devices/big", limit + "x"};
  lying.announced_size = 10;
  const std::string got = import_error(write_bundle(dir.path(), {manifest, model, lying}));
  EXPECT_TRUE(got == "Invalid data: zip entry exceeds user data bundle size limits" ||
              got.starts_with("Invalid data: failed to extract zip entry: "))
      << got;
}

TEST(ImportUserBundle, ReadsZstdAndDotNamedEntries) {
  testing::TestHome home;
  test::TempDir dir;
  ZipEntry manifest = manifest_entry(manifest_of("<robot/>"));
  // The import must normalise entry names before it looks for the manifest, or this one would not
  // be found.
  manifest.name = "./manifest.json";
  manifest.method = ZipEntry::Method::Zstd;
  ZipEntry model{"user/hand-models/left_hand.urdf", "<robot/>", ZipEntry::Method::Zstd};
  ZipEntry folder{"devices/", "", ZipEntry::Method::Store};
  // The folder entry comes first, so the manifest must be found by name and not by position.
  const fs::path bundle = write_bundle(dir.path(), {folder, manifest, model});
  auto inspected = inspect_user_bundle(bundle);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->manifest.owner.display_name, "Bob");
  // One line per side, left before right, and a side without a model gets a line as well.
  ASSERT_EQ(inspected->report.size(), 2u);
  EXPECT_EQ(inspected->report[0].name, "hand_model.left");
  EXPECT_EQ(inspected->report[0].state, ArtifactState::Present);
  EXPECT_EQ(inspected->report[1].reason, ArtifactReason::FileMissing);
}

TEST(ImportUserBundle, ManifestChecks) {
  testing::TestHome home;
  test::TempDir dir;
  struct Case {
    std::string name;
    // Receives the manifest before it is encoded, together with the archive entries, so a case can
    // change either or both.
    std::function<void(docs::BundleManifest&, std::vector<ZipEntry>&)> change;
    std::string expected;
  };
  // The first case changes nothing and succeeds, which shows that each later failure comes from
  // its own change. The "no devices" case fails because this manifest has no hand model either; a
  // bundle with a hand model and no devices does import. A digest error names the file's digest
  // first and the manifest's second.
  const std::vector<Case> cases = {
      {"fine", [](auto&, auto&) {}, "-> ok"},
      {"kind", [](auto& m, auto&) { m.kind = "other"; },
       "Invalid data: not a Ovix user data bundle: other"},
      {"version 4", [](auto& m, auto&) { m.manifest_version = 4; },
       "Internal error: bundle manifest version 4 is newer than supported 3"},
      {"v3 without user", [](auto& m, auto&) { m.user.reset(); },
       "Invalid data: v3 bundle missing user hand model section"},
      {"owner id", [](auto& m, auto&) { m.owner.sdk_user_id = "../x"; },
       "Invalid data: invalid SDK user id for storage: ../x"},
      {"no devices", [](auto& m, auto&) { m.devices.clear(); },
       "Internal error: bundle contains no devices"},
      {"unsafe serial", [](auto& m, auto&) { m.devices[0].device_sn = "../S1"; },
       "Invalid data: unsafe path segment: ../S1"},
      {"duplicate device", [](auto& m, auto&) { m.devices.push_back(m.devices[0]); },
       "Invalid data: duplicate device in bundle: S1"},
      {"v3 legacy ik", [](auto& m, auto&) { m.devices[0].ik = docs::IkMeta{}; },
       "Invalid data: v3 bundle device S1 must not contain legacy IK entries"},
      {"contract", [](auto& m, auto&) { m.devices[0].tactile.pixels = 743; },
       "Invalid data: bundle tactile contract for S1 is not 24x31/744"},
      {"bag digest", [](auto& m, auto&) { m.devices[0].bags[1].sha256 = std::string(64, '0'); },
       fmt::format("Invalid data: devices/S1/tactile-runs/run_1/step2_fist.bag sha256 mismatch: "
                   "{} != {}",
                   base::sha256_hex(bag_bytes(3)), std::string(64, '0'))},
      {"bag frames", [](auto& m, auto&) { m.devices[0].bags[0].frames = 4; },
       "Invalid data: bag devices/S1/tactile-runs/run_1/step1_flat.bag frame count 3 != "
       "manifest 4"},
      {"bag contract",
       [](auto& m, auto& e) {
         // The last entry is the step 4 bag, as the manifest is not in the list yet. The digest is
         // changed along with the data; otherwise the digest check would fail first and the bag
         // would not be decoded.
         e.back().data = "junk";
         m.devices[0].bags.back().sha256 = base::sha256_hex("junk");
       },
       "Invalid data: bag devices/S1/tactile-runs/run_1/step4_spread.bag failed contract check: "
       "bag decode failed: ..."},
      {"bag path escapes", [](auto& m, auto&) { m.devices[0].bags[0].path = "../x.bag"; },
       "Invalid data: unsafe zip entry: ../x.bag"},
      {"model without digests",
       [](auto& m, auto&) {
         // Present, but with both digests absent. They are required before the model files can be
         // checked.
         m.devices[0].tactile.model = {ArtifactState::Present, {}, {}, {}, {}};
       },
       "Invalid data: present tactile model missing safetensors sha"},
  };
  for (const auto& c : cases) {
    std::vector<ZipEntry> entries;
    docs::BundleManifest m = manifest_of(std::nullopt);
    m.devices.push_back(device_with_run("S1", entries));
    c.change(m, entries);
    // Has to come after the change, so that the encoded manifest contains it. Inserting at the
    // front leaves the order of the bags as it was.
    entries.insert(entries.begin(), manifest_entry(m));
    const std::string got = import_error(write_bundle(dir.path(), entries));
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(CheckStagedBundle, RunBagsMustBelongAndBeComplete) {
  testing::TestHome home;
  // Stays empty. The "fine" case still passes, so this check judges bags by their paths in the
  // manifest and does not open them.
  test::TempDir staging;
  struct Case {
    std::string name;
    std::function<void(docs::DeviceManifest&)> change;
    std::string expected;
  };
  // Each case alters the device of a complete run. The path cases go from the outside inwards: the
  // devices folder, the serial, the runs folder, the run name, then exactly one file name.
  const std::vector<Case> cases = {
      {"fine", [](auto&) {}, "-> ok"},
      {"other device", [](auto& d) { d.bags[0].path = "devices/S2/tactile-runs/run_1/a.bag"; },
       "Internal error: bag path does not belong to glove S1: devices/S2/tactile-runs/run_1/a.bag"},
      {"outside devices", [](auto& d) { d.bags[0].path = "user/x.bag"; },
       "Internal error: bag path is outside devices/: user/x.bag"},
      {"outside runs", [](auto& d) { d.bags[0].path = "devices/S1/tactile/x.bag"; },
       "Internal error: bag path is outside tactile-runs: devices/S1/tactile/x.bag"},
      {"no run", [](auto& d) { d.bags[0].path = "devices/S1/tactile-runs"; },
       "Invalid data: bag path does not belong to run run_1: devices/S1/tactile-runs"},
      {"no file", [](auto& d) { d.bags[0].path = "devices/S1/tactile-runs/run_1/"; },
       "Invalid data: bag path has no filename: devices/S1/tactile-runs/run_1/"},
      {"too deep", [](auto& d) { d.bags[0].path = "devices/S1/tactile-runs/run_1/a/b.bag"; },
       "Invalid data: bag path is too deep: devices/S1/tactile-runs/run_1/a/b.bag"},
      {"duplicate name", [](auto& d) { d.bags[1].path = d.bags[0].path; },
       "Internal error: duplicate bag filename in run run_1: step1_flat.bag"},
      {"incomplete", [](auto& d) { d.bags.pop_back(); },
       "Internal error: present tactile run run_1 is incomplete: expected one bag per motion "
       "step (step1..step4)"},
      {"no bags", [](auto& d) { d.bags.clear(); },
       "Internal error: present tactile run run_1 has no bag files"},
      {"unsafe run name", [](auto& d) { d.tactile.runs[0].name = ".."; },
       "Invalid data: unsafe path segment: .."},
      {"model files missing",
       [](auto& d) {
         // The digests are not real ones. They only have to be there, so that the check goes on to
         // look for the files, which the empty folder does not have.
         d.tactile.model = {ArtifactState::Present, {}, std::string("a"), std::string("b"), {}};
       },
       "Internal error: staged tactile model file missing: " +
           (staging / "devices/S1/tactile/contact.npz").string()},
  };
  for (const auto& c : cases) {
    // The bag contents are built as a by-product; no archive is written in this test.
    std::vector<ZipEntry> unused;
    docs::BundleManifest m = manifest_of(std::nullopt);
    m.devices.push_back(device_with_run("S1", unused));
    c.change(m.devices[0]);
    auto got = check_staged_bundle(m, staging.path());
    EXPECT_EQ(got ? std::string("-> ok") : got.error().message(), c.expected) << c.name;
  }
}

TEST(ImportUserBundle, OlderBundlesReportLegacyProfilesAndAreNotInstalled) {
  testing::TestHome home;
  test::TempDir dir;
  std::vector<ZipEntry> entries;
  docs::BundleManifest m = manifest_of(std::nullopt);
  // Version 2 allows what version 3 refuses: no user section, and legacy hand model profiles on a
  // device.
  m.manifest_version = 2;
  m.user.reset();
  m.devices.push_back(device_with_run("S1", entries));
  docs::IkMeta ik;
  // Names a file the archive does not contain. Profiles like this are reported as skipped and not
  // installed, so the import does not ask for it.
  ik.profiles["pro"] = {ArtifactState::Present, std::nullopt, std::string("pro.urdf"), {}};
  ik.profiles["gone"] = {ArtifactState::Missing, ArtifactReason::FileMissing, {}, {}};
  m.devices[0].ik = ik;
  entries.insert(entries.begin(), manifest_entry(m));
  auto inspected = inspect_user_bundle(write_bundle(dir.path(), entries));
  ASSERT_TRUE(inspected) << inspected.error().message();
  const BundleArtifact* legacy = find_line(inspected->report, "hand_model.legacy.pro", "S1");
  // The line's name is "hand_model.legacy." followed by the profile name.
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->state, ArtifactState::Skipped);
  EXPECT_EQ(legacy->reason, ArtifactReason::LegacyIkIgnored);
  EXPECT_EQ(legacy->path, "pro.urdf");
  // A profile that was already missing when the bundle was made gets no line at all.
  EXPECT_EQ(find_line(inspected->report, "hand_model.legacy.gone", "S1"), nullptr);

  // An unsafe profile name in an older bundle is refused.
  m.devices[0].ik->profiles["../p"] = {};
  // The manifest is the first entry and was encoded before the change, so it has to be encoded
  // again.
  entries.front() = manifest_entry(m);
  EXPECT_EQ(import_error(write_bundle(dir.path(), entries)),
            "Invalid data: unsafe path segment: ../p");
}

TEST(ImportBundleForOwner, TheDefaultUserGetsNoHandModelsButItsTactileData) {
  testing::TestHome home;
  test::TempDir dir;
  std::vector<ZipEntry> entries{{"user/hand-models/left_hand.urdf", "<robot/>"}};
  // The default user is written as an empty id with the default flag set.
  docs::BundleManifest m = manifest_of("<robot/>", "", true);
  m.devices.push_back(device_with_run("S1", entries));
  m.devices[0].tactile.params.sensitivity = 1.5;
  entries.insert(entries.begin(), manifest_entry(m));
  auto imported = import_bundle_for_owner(write_bundle(dir.path(), entries));
  ASSERT_TRUE(imported) << imported.error().message();
  const BundleArtifact* left = find_line(imported->report, "hand_model.left");
  // The bundle does carry a left model. For this user it is skipped with a reason, which must not
  // stop the rest of the import.
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->state, ArtifactState::Skipped);
  EXPECT_EQ(left->reason, ArtifactReason::DefaultUserIkDisabled);
  EXPECT_FALSE(fs::exists(*user_hand_model_path("", HandSide::Left)));
  EXPECT_EQ(test::file_names(*tactile_calibration_data_dir("", "S1") / "run_1"), kStepBags);
  auto stored = read_param_table("", "S1");
  ASSERT_TRUE(stored);
  // The dotted name walks through nested tables to the value, which must have reached the
  // parameter file and not just the report.
  EXPECT_EQ(stored->at_path("algorithms.tactile_binary.sensitivity").value<double>(), 1.5);
  const BundleArtifact* params = find_line(imported->report, "tactile.params", "S1");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->state, ArtifactState::Present);
  // The reason is the one the manifest gave for the missing model, carried into the report.
  EXPECT_EQ(find_line(imported->report, "tactile.model", "S1")->reason,
            ArtifactReason::IncompletePair);
}

}  // namespace
}  // namespace ovix::sdk

namespace ovix::sdk {
namespace {

// An archive of far more files than the process may hold open: each file is open only while
// it is read. Run in a child, so that the lowered limit stays there.
TEST(WriteBundleZip, NeedsOneDescriptorPerFileAtATime) {
  test::TempDir dir;
  std::vector<BundleFile> files;
  // 300 files against a limit of 64 descriptors: an archive writer that opened its sources
  // together would fail long before the end.
  for (int i = 0; i < 300; ++i) {
    const fs::path source = dir / fmt::format("f{}.bin", i);
    test::write_file(source, fmt::format("content {}", i));
    files.push_back({fmt::format("devices/S1/f{}.bin", i), source});
  }
  BundleManifest manifest;
  // The manifest lists none of the files. Writing succeeds all the same, since the entries come
  // from `files`.
  manifest.kind = "ovix_user_data";
  const auto write_with_few_descriptors = [&] {
    // The soft and the hard limit are both lowered, so the child cannot raise its limit again.
    const rlimit limit{64, 64};
    // Code 2 tells a failed setup from a failed write, which ends with 1. `_exit` runs no
    // destructors or exit handlers, so the child does not delete the temporary folder the parent
    // still reads from.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    auto written = write_bundle_zip(dir / "b.zip", manifest, files);
    if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    ::_exit(written ? 0 : 1);
  };
  EXPECT_EXIT(write_with_few_descriptors(), ::testing::ExitedWithCode(0), "");
  zip_t* zip = zip_open((dir / "b.zip").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(zip, nullptr);
  // The 300 files and the manifest.
  EXPECT_EQ(zip_get_num_entries(zip, 0), 301);
  EXPECT_GE(zip_name_locate(zip, "devices/S1/f299.bin", 0), 0);
  // Closes the archive without writing anything back.
  zip_discard(zip);
}

TEST(ImportUserBundle, RefusesTooManyEntries) {
  testing::TestHome home;
  test::TempDir dir;
  std::vector<ZipEntry> entries;
  // Not a usable manifest, yet the expected error is about the number of entries: the count is
  // checked before the manifest is read.
  entries.push_back({"manifest.json", "{}"});
  // One folder, named again and again: each entry counts, and after the first one the import
  // makes no further folder (65,536 folders made and removed took most of the test's time).
  for (std::uint64_t i = 0; i < kBundleEntryCountLimit; ++i) {
    entries.push_back({"devices/S1/d/", "", ZipEntry::Method::Store});
  }
  const fs::path bundle = dir / "b.zip";
  test::write_file(bundle, testing::build_zip(entries));
  auto staging = create_bundle_staging_dir();
  ASSERT_TRUE(staging);
  auto got = import_user_bundle(bundle, staging->path);
  std::error_code ec;
  // Cleaned up before the assertions, because a failing ASSERT would return and leave the folder
  // behind.
  fs::remove_all(staging->path, ec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Invalid data: bundle has more than 65536 entries");
}

}  // namespace
}  // namespace ovix::sdk
