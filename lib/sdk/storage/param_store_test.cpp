/*
 * Exercises the parameter store through its public calls, mostly against real files below a
 * temporary home. The usual path is to load a store for a user, write values by dotted key, save,
 * then parse the file afresh or load a second store to see what reached the disk. The failure
 * tests check both sides of a refusal: the error, and that memory, file and dirty flag are as
 * before. Tests on unbound stores work purely in memory. Where a file is involved, the home must
 * be set up before a path is asked for or a store is loaded.
 */
#include "sdk/storage/param_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "sdk/storage/param_table.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/allocation_count.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using testing::TestHome;

// Takes the path without looking at the error, so it suits only user ids and serial numbers that
// have a path. The test of unsafe serial numbers calls the store directly instead.
fs::path params_file(std::string_view user, std::string_view sn) {
  return user_params_path(user, sn).value();
}

// Gives nullptr after a failed load, because a fatal assertion cannot be used in a function that
// returns a value. Callers therefore assert the pointer before they use it. An empty `user` stands
// for the default user.
std::shared_ptr<SdkParamStore> load(std::string_view user, std::uint8_t device_class,
                                    std::string sn = "GL1") {
  auto store = SdkParamStore::load(std::move(sn), device_class, std::string(user));
  EXPECT_TRUE(store) << store.error().message();
  return store ? *store : nullptr;
}

// A table that holds nothing but `meta` counts as having no parameters, so the save removes the
// file instead of writing one with bookkeeping alone.
TEST(SdkParamStore, AFileOfOnlyMetaIsDirtyAndGoneAfterTheNextSave) {
  TestHome home;
  const fs::path file = params_file("u_1", "GL1");
  test::write_file(file, "[meta]\ndevice_sn = \"GL1\"\nlast_modified = \"x\"\n");
  auto store = load("u_1", core::kDeviceClassGlove);
  ASSERT_TRUE(store);
  // Dirty without any write: normalisation at load already changed the table, and without the flag
  // the save would leave the stale file in place.
  EXPECT_TRUE(store->dirty());
  ASSERT_TRUE(store->save());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store->dirty());
}

TEST(SdkParamStore, SaveWritesNestedTablesWithMetaAndDropsDefaults) {
  TestHome home;
  auto store = load("u_1", core::kDeviceClassGlove);
  ASSERT_TRUE(store);
  // 1 is the default sensitivity, even when given as an integer. The save drops it together with
  // the parent tables this empties, so the file has no `algorithms` at all.
  ASSERT_TRUE(store->set_value("algorithms.tactile_binary.sensitivity", toml::value<int64_t>(1)));
  ASSERT_TRUE(store->set_value("calibration.hand_model_path", toml::value<std::string>("/m.urdf")));
  // A runtime-only key: it can be read back from this store but must not reach the file.
  ASSERT_TRUE(store->set_value("hand_model_content", toml::value<std::string>("<robot/>")));
  ASSERT_TRUE(store->save());

  const toml::table file = toml::parse(test::read_file(params_file("u_1", "GL1")));
  EXPECT_EQ(file["calibration"]["hand_model_path"].value<std::string>(), "/m.urdf");
  EXPECT_FALSE(file["algorithms"]);
  EXPECT_FALSE(file["hand_model_content"]);
  EXPECT_EQ(file["meta"]["device_sn"].value<std::string>(), "GL1");
  const std::string stamp = file["meta"]["last_modified"].value_or(std::string());
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be spelled "+00:00":
  // a stamp ending in ".5+00:00" or in "Z" fails.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;

  // The save also brings the memory in line with the file: the default is gone and `meta` can be
  // read, while the runtime layer keeps its value.
  EXPECT_EQ(store->lookup("algorithms.tactile_binary.sensitivity"), nullptr);
  EXPECT_EQ(store->get_string("meta.device_sn"), "GL1");
  EXPECT_EQ(store->get_string("hand_model_content"), "<robot/>");
  EXPECT_FALSE(store->dirty());

  // What a save writes is already in normal form, so loading it again changes nothing and the new
  // store starts clean. The runtime value died with the first store.
  auto reloaded = load("u_1", core::kDeviceClassGlove);
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->dirty());
  EXPECT_EQ(reloaded->get_string("calibration.hand_model_path"), "/m.urdf");
  EXPECT_EQ(reloaded->lookup("hand_model_content"), nullptr);
}

TEST(SdkParamStore, KeyRulesAndReadErrors) {
  TestHome home;
  auto glove = load("u_1", core::kDeviceClassGlove);
  auto hand = load("u_1", core::kDeviceClassHand2, "HD1");
  auto default_glove = load("", core::kDeviceClassGlove);
  ASSERT_TRUE(glove && hand && default_glove);

  // A glove takes only keys defined for it; the same key is accepted by the hand below, whose keys
  // are free.
  const auto undefined = glove->set_value("free.key", toml::value<int64_t>(1));
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error(),
            SdkError::path_not_found("SDK parameter 'free.key' is not defined for this device"));
  EXPECT_TRUE(hand->set_value("free.key", toml::value<int64_t>(1)));

  // "free.key" already holds 1, so it cannot also be the table that "deeper" would live in. The
  // write is refused rather than replacing the 1, and the error names the store's file although
  // nothing has been saved to it.
  const auto conflict = hand->set_value("free.key.deeper", toml::value<int64_t>(2));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(),
            SdkError::invalid_config("param file " + params_file("u_1", "HD1").string() +
                                     " holds a value at 'free.key' where a table is due for "
                                     "'free.key.deeper'"));
  EXPECT_EQ(hand->lookup("free.key")->value<int64_t>(), 1);

  const auto default_user =
      default_glove->set_value("calibration.hand_model_path", toml::value<std::string>("/x"));
  ASSERT_FALSE(default_user);
  EXPECT_EQ(default_user.error().kind(), SdkError::Kind::UnsupportedOperation);
  EXPECT_TRUE(default_user.error().text().starts_with(
      "the default SDK user does not support a custom hand_model_path"));
  // The rule concerns the default user, and an unbound store has no user, so the same write
  // passes.
  EXPECT_TRUE(SdkParamStore::in_memory("GL1", core::kDeviceClassGlove)
                  ->set_value("calibration.hand_model_path", toml::value<std::string>("/x")));

  // A missing key fails in two ways: as unset when it is a glove descriptor read on a glove, and
  // as an unknown path otherwise. The descriptors mean nothing to a hand, so there the same key is
  // unknown.
  EXPECT_EQ(glove->get_value("calibration.tip_offsets").error(),
            SdkError::param_not_set("calibration.tip_offsets"));
  EXPECT_EQ(glove->get_value("other").error(), SdkError::path_not_found("other"));
  EXPECT_EQ(hand->get_value("calibration.tip_offsets").error(),
            SdkError::path_not_found("calibration.tip_offsets"));

  // The parsed table is a temporary that ends with this statement, so the store must keep its own
  // copy of the node for the read below to work.
  ASSERT_TRUE(hand->set_value("list", *toml::parse("v = [1, 2.5, \"x\", 3]")["v"].node()));
  // The string is skipped without failing the read, and the integers 1 and 3 are converted. A
  // value that is no array gives nothing, not a list of one.
  EXPECT_EQ(hand->get_f32_list("list"), (std::vector<float>{1.0f, 2.5f, 3.0f}));
  EXPECT_EQ(hand->get_f32_list("free.key"), std::nullopt);
}

// The glove's tf handler reads its offsets at every message: a read copies nothing but the
// numbers it returns.
TEST(SdkParamStore, AStoredListIsReadWithOneAllocation) {
  auto store = SdkParamStore::in_memory("GL1", core::kDeviceClassGlove);
  const std::string_view key = "visualization.waist_to_wrist_offset.position";
  ASSERT_TRUE(store->set_value(key, *toml::parse("v = [0.1, 0.2, 3]")["v"].node()));

  // Both reads sit between the two counter samples and the expectations come after, so that
  // allocations made by the test macros are not counted.
  const std::size_t before = t_allocations;
  const auto list = store->get_f32_list(key);
  const auto missing = store->get_f32_list("visualization.waist_to_wrist_offset.none");
  const std::size_t allocations = t_allocations - before;

  EXPECT_EQ(list, (std::vector<float>{0.1f, 0.2f, 3.0f}));
  EXPECT_EQ(missing, std::nullopt);
  // The one allocation is the returned vector, which must get room for its three numbers at once;
  // growing it element by element would cost more. The missing key must cost none.
  EXPECT_EQ(allocations, 1u);
}

TEST(SdkParamStore, UsersAreCheckedBeforeAnyWrite) {
  TestHome home;
  auto store = load("u_1", core::kDeviceClassHand2);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ensure_user("u_2").error(),
            SdkError::internal("SDK user changed during operation: expected 'u_2', current 'u_1'"));
  std::vector<ParamEntry> entries;
  entries.emplace_back("a", clone_node(toml::value<int64_t>(1)));
  // The user is compared before anything is stored, so a refusal leaves neither a value in memory
  // nor a file.
  EXPECT_FALSE(store->set_values("u_2", entries));
  EXPECT_EQ(store->lookup("a"), nullptr);
  EXPECT_FALSE(fs::exists(params_file("u_1", "GL1")));

  auto unbound = SdkParamStore::in_memory("GL1", core::kDeviceClassHand2);
  // Fails even though nothing has been written: a missing user is reported whether or not there is
  // something to save.
  EXPECT_EQ(unbound->save().error(), SdkError::internal("SDK user is not available"));
  EXPECT_EQ(unbound->current_sdk_user_id().error(),
            SdkError::internal("SDK user is not available"));
  // A persisted write on an unbound store still takes effect in memory.
  EXPECT_TRUE(unbound->set_value_persisted("a", toml::value<int64_t>(5)));
  EXPECT_EQ(unbound->lookup("a")->value<int64_t>(), 5);
}

TEST(SdkParamStore, PersistedWritesSaveAtOnceOrChangeNothing) {
  TestHome home;
  auto store = load("u_1", core::kDeviceClassHand2);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_value_persisted("gain.kp", toml::value<double>(0.5)));
  // Clean straight after the write, since the save is part of it; no separate `save` is needed
  // before the file is read.
  EXPECT_FALSE(store->dirty());
  const toml::table file = toml::parse(test::read_file(params_file("u_1", "GL1")));
  EXPECT_EQ(file["gain"]["kp"].value<double>(), 0.5);

  // A folder where the file should be: the save fails, the table and the file stay.
  auto blocked = load("u_1", core::kDeviceClassHand2, "BLK");
  ASSERT_TRUE(blocked);
  // Made after the load, which would otherwise meet the folder when it reads the file. The inner
  // folder keeps it from being empty, so a plain remove cannot clear the way for the save.
  fs::create_directories(params_file("u_1", "BLK") / "inner");
  std::vector<ParamEntry> entries;
  entries.emplace_back("x", clone_node(toml::value<int64_t>(1)));
  entries.emplace_back("y", clone_node(toml::value<int64_t>(2)));
  bool save_failed = false;
  const auto failed = blocked->set_values("u_1", entries, &save_failed);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("failed to replace param file "))
      << failed.error().message();
  EXPECT_TRUE(save_failed) << "the save's failure, not a refused value";
  // Both values had been accepted before the save failed, so their absence shows that the table
  // was put back, and the dirty flag with it.
  EXPECT_EQ(blocked->lookup("x"), nullptr);
  EXPECT_EQ(blocked->lookup("y"), nullptr);
  EXPECT_FALSE(blocked->dirty());
  // A refused value: nothing is written, and the save is not what failed.
  std::vector<ParamEntry> refused;
  refused.emplace_back("x", clone_node(toml::value<int64_t>(1)));
  // A null node is refused. It comes second so that the valid "x" before it has to be undone as
  // well.
  refused.emplace_back("y", nullptr);
  // `save_failed` is still true from the call before, so the check below also shows that it is
  // reset when the failure is not the save's.
  ASSERT_FALSE(blocked->set_values("u_1", refused, &save_failed));
  EXPECT_FALSE(save_failed);
  EXPECT_EQ(blocked->lookup("x"), nullptr);
}

// A hand-edited file with a value where a key needs a table: reads and writes of that key name
// the file and the segment in the way, as a configuration error, and the file stays as it is.
TEST(SdkParamStore, AValueWhereATableIsDueIsAConfigurationErrorNamingTheFile) {
  TestHome home;
  const fs::path file = params_file("u_1", "GL1");
  // The integer 5 sits where the sensitivity key needs a table. The file is valid TOML, so it
  // loads, and the conflict shows up only when such a key is used.
  const std::string edited = "algorithms = 5\n[calibration]\nhand_model_path = \"/m.urdf\"\n";
  test::write_file(file, edited);
  auto store = load("u_1", core::kDeviceClassGlove);
  ASSERT_TRUE(store);
  const auto in_the_way = [&](std::string_view segment, std::string_view key) {
    return SdkError::invalid_config(
        fmt::format("param file {} holds a value at '{}' where a table is due for '{}'",
                    file.string(), segment, key));
  };
  constexpr std::string_view kKey = "algorithms.tactile_binary.sensitivity";
  // `get_value` tells a blocked key from a missing one; `lookup` has no error to give and returns
  // nullptr for both.
  EXPECT_EQ(store->get_value(kKey).error(), in_the_way("algorithms", kKey));
  EXPECT_EQ(store->lookup(kKey), nullptr);

  std::vector<ParamEntry> entries;
  // Acceptable by itself and placed ahead of the blocked key, so the refusal of the second entry
  // must also take back the first.
  entries.emplace_back("calibration.tip_offsets", clone_node(toml::value<int64_t>(1)));
  entries.emplace_back(std::string(kKey), clone_node(toml::value<double>(1.2)));
  // The three writes run in this order on the same store before any result is checked, so none of
  // them may leave something behind that changes the next one's error.
  const Result<void, SdkError> writes[] = {
      store->set_value(kKey, toml::value<double>(1.2)),
      store->set_value_persisted(kKey, toml::value<double>(1.2)),
      store->set_values("u_1", entries),
  };
  for (const auto& written : writes) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), in_the_way("algorithms", kKey));
  }
  // Compared as text, not as a parsed table: even a rewrite with equal values would show. The
  // clean flag below means that a later save has no reason to rewrite it either.
  EXPECT_EQ(test::read_file(file), edited);
  EXPECT_EQ(store->lookup("algorithms")->value<int64_t>(), 5);
  EXPECT_EQ(store->lookup("calibration.tip_offsets"), nullptr);
  EXPECT_FALSE(store->dirty());
  // A key that needs no table there is read and written as before.
  EXPECT_EQ(store->get_string("calibration.hand_model_path"), "/m.urdf");

  // Deeper down, and on a store without a file.
  auto unbound = SdkParamStore::in_memory("HD1", core::kDeviceClassHand2);
  ASSERT_TRUE(unbound->set_value("a.b", toml::value<int64_t>(1)));
  // The error names the leading segments up to the value, here "a.b", not the whole parent
  // "a.b.c". With no file to point to, it names the device.
  EXPECT_EQ(unbound->set_value("a.b.c.d", toml::value<int64_t>(2)).error(),
            SdkError::invalid_config("the in-memory parameter store of device HD1 holds a value at "
                                     "'a.b' where a table is due for 'a.b.c.d'"));
  EXPECT_EQ(unbound->get_value("a.b.c").error().kind(), SdkError::Kind::InvalidConfig);
  // "a" is a table, so nothing is in the way and "a.x" is simply missing.
  EXPECT_EQ(unbound->get_value("a.x").error(), SdkError::path_not_found("a.x"));
}

// A bound user's SET saves the keys together; each key written is one parameter update, and a
// refused or failed write records none.
TEST(SdkParamStore, EveryKeyABoundUsersSetWritesIsRecordedAsAnUpdate) {
  const fs::path queue = testing::started_process_telemetry();
  TestHome home;
  auto keys_recorded = [&] {
    std::vector<std::string> keys;
    for (const auto& e : testing::queued_events_named(queue, "behavior.params_update")) {
      const auto properties = base::json::parse(e.properties);
      if (!properties || properties->find("payload") == nullptr) continue;
      const std::string key = properties->find("payload")->find("param_key")->as_string();
      // The queue belongs to the process and may hold updates from other tests, so only keys with
      // this test's own prefix count.
      if (key.starts_with("bound_set.")) keys.push_back(key);
    }
    // Sorted so that the comparison does not depend on the order in which the updates were
    // recorded.
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  auto store = load("u_1", core::kDeviceClassHand2, "PRM");
  ASSERT_TRUE(store);
  std::vector<ParamEntry> entries;
  entries.emplace_back("bound_set.kp", clone_node(toml::value<double>(0.5)));
  entries.emplace_back("bound_set.ki", clone_node(toml::value<double>(0.1)));
  ASSERT_TRUE(store->set_values("u_1", entries));
  // Uses the same entries again: had the refused call recorded them, the list below would hold
  // four keys instead of two.
  EXPECT_FALSE(store->set_values("u_2", entries));  // another user: refused before any write
  // Must come before the queue is read, so that events still on their way are in it.
  process_telemetry().flush();
  EXPECT_EQ(keys_recorded(), (std::vector<std::string>{"bound_set.ki", "bound_set.kp"}));
}

TEST(SdkParamStore, HandModelPathChangesTheRevisionAndClearsTheCache) {
  TestHome home;
  auto store = load("u_1", core::kDeviceClassGlove);
  ASSERT_TRUE(store);
  // The store does not look into a cache entry, so any shared pointer will do here.
  store->set_hand_model_cache(0, std::make_shared<int>(1));
  const auto start = store->revision();
  ASSERT_TRUE(store->set_value("calibration.hand_model_path", toml::value<std::string>("/a")));
  EXPECT_GT(store->revision(), start);
  EXPECT_EQ(store->hand_model_cache(0), nullptr);
  const auto after_set = store->revision();
  // A key that has no bearing on the hand model must leave the revision alone, or readers that
  // watch it would rebuild for nothing.
  ASSERT_TRUE(store->set_value("imu_mount.meta", toml::value<std::string>("m")));
  EXPECT_EQ(store->revision(), after_set);
  // Removing the path changes the effective model just as setting it does. A second removal finds
  // nothing and returns nullptr.
  ASSERT_TRUE(store->remove_value("calibration.hand_model_path"));
  EXPECT_GT(store->revision(), after_set);
  EXPECT_EQ(store->remove_value("calibration.hand_model_path"), nullptr);
}

TEST(SdkParamStore, RebindReplacesTheTableAndEmptiesTheRuntimeLayer) {
  TestHome home;
  auto store = load("u_1", core::kDeviceClassGlove);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_value("hand_model_content", toml::value<std::string>("<robot/>")));
  // The table is given in raw form: normalisation turns the profile number 2 into the name
  // "ovixhand2", and that change is what makes the store dirty.
  store->rebind_user("u_2", toml::parse("[calibration]\nhand_profile = 2\n"));
  EXPECT_EQ(store->current_sdk_user_id().value(), "u_2");
  // The runtime layer belonged to the previous user, so it must not show through under the new
  // one.
  EXPECT_EQ(store->lookup("hand_model_content"), nullptr);
  EXPECT_EQ(store->get_string("calibration.hand_profile"), "ovixhand2");
  EXPECT_TRUE(store->dirty());
}

TEST(SdkParamStore, UnsafeSerialNumbersHaveNoFile) {
  TestHome home;
  // One serial number that is too long, one that names the parent folder and one with a path
  // separator; each would be unfit as a file name.
  for (const std::string& sn : {std::string(65, 'S'), std::string(".."), std::string("a/b")}) {
    SCOPED_TRACE(sn);
    const auto loaded = SdkParamStore::load(sn, core::kDeviceClassHand2, "u_1");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("invalid device serial number"));
    // The constructor does not check the serial number, so such a store can exist and work in
    // memory. The write makes it dirty, and the save then has to refuse.
    SdkParamStore store(sn, core::kDeviceClassHand2, "u_1", toml::table{}, false);
    ASSERT_TRUE(store.set_value("a", toml::value<int64_t>(1)));
    EXPECT_FALSE(store.save());
  }
}

TEST(SdkParamStore, BrokenFilesFailTheLoad) {
  TestHome home;
  test::write_file(params_file("u_1", "GL1"), "a = = 1\n");
  // `load` passes the parse error on, unlike `load_for_device`, which would give an empty store
  // here. Only the start of the message is fixed, as the rest is the parser's own text.
  const auto loaded = SdkParamStore::load("GL1", core::kDeviceClassHand2, "u_1");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with("failed to parse param file " +
                                                params_file("u_1", "GL1").string() + ": "))
      << loaded.error().message();
}

TEST(SdkParamStore, AParameterFileThatIsALinkIsNotFollowed) {
  testing::TestHome home;
  // The target is valid TOML, so the load can fail only because of the link, not because of the
  // content.
  test::write_file(home.path() / "elsewhere.toml", "k = 1\n");
  fs::create_directories(params_file("u_1", "GL1").parent_path());
  fs::create_symlink(home.path() / "elsewhere.toml", params_file("u_1", "GL1"));
  const auto loaded = SdkParamStore::load("GL1", core::kDeviceClassHand2, "u_1");
  ASSERT_FALSE(loaded);
  // The ending is the system's text for ELOOP, so the link is refused as it is opened, before any
  // parsing.
  EXPECT_EQ(loaded.error().text(), "failed to read param file " +
                                       params_file("u_1", "GL1").string() +
                                       ": Too many levels of symbolic links");
}

TEST(SdkParamStore, CurrentUserConstructors) {
  TestHome home;
  auto user = create_sdk_user("Ana", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  // Creating a user is not relied on to select it; the two constructors below go by the registry's
  // current user, which this call sets.
  ASSERT_TRUE(switch_sdk_user(user->user_id));
  test::write_file(params_file(user->user_id, "GL1"), "k = 3\n");
  auto loaded = SdkParamStore::load_for_current_user("GL1", core::kDeviceClassHand2);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->lookup("k")->value<int64_t>(), 3);
  // Bound to the same user but without reading the file, so the stored "k" is absent here.
  auto fresh = SdkParamStore::new_for_current_user("GL1", core::kDeviceClassHand2);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->lookup("k"), nullptr);
  EXPECT_EQ((*fresh)->current_sdk_user_id().value(), user->user_id);
}

}  // namespace
}  // namespace ovix::sdk
