/*
 * Checks how the document types are read from JSON text and from parsed values, and how they are
 * written. Many tests compare the full error text with its line and column, so the wording and the
 * position of errors are part of the tested behaviour. Shared helpers reduce a decode to one
 * string, and tables of input and expected outcome run through them. Other tests look at decoded
 * members, or write a record and read it back.
 */
#include "core/documents/documents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/write.hpp"
#include "core/codec/json_stream.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"

namespace ovix::core::documents {
namespace {

using codec::from_json_text;
using codec::to_json_text;

// "ok" or the error text of decoding `text` as T.
template <class T>
std::string outcome(const std::string& text) {
  // Reduces a decode to one string so that success and failure fit the same table. The decoded
  // value is dropped; tests that need it call the decoder themselves.
  auto r = from_json_text<T>(text);
  return r ? "ok" : r.error().text();
}

// `expected` is the word "ok" or the complete error text, position included.
struct Case {
  std::string text;
  std::string expected;
};

template <class T>
void expect_outcomes(std::initializer_list<Case> cases) {
  // EXPECT lets the later cases run after a failure, and the streamed text shows which input
  // failed.
  for (const Case& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expected) << c.text;
}

// --- release and firmware replies --------------------------------------------------------

TEST(LatestRelease, AbsentMembersTakeTheirDefaults) {
  // The two members given are the required ones. `body` then stays absent, both flags are false
  // and `assets` is an empty list.
  auto r = from_json_text<LatestRelease>(R"({"tag_name":"v1.2.0","html_url":"https://h/r"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->tag_name, "v1.2.0");
  EXPECT_EQ(r->html_url, "https://h/r");
  EXPECT_FALSE(r->body);
  EXPECT_FALSE(r->draft);
  EXPECT_FALSE(r->prerelease);
  EXPECT_TRUE(r->assets.empty());

  // Mixes both forms in one list: the first asset is an object, the second an array read by
  // position as name, size, digest and download address. `author` is no member of the record and
  // is skipped together with its nested content.
  auto full = from_json_text<LatestRelease>(
      R"({"tag_name":"v2","html_url":"u","body":"notes","draft":true,"prerelease":true,)"
      R"("assets":[{"name":"a.zip","size":12,"browser_download_url":"d","digest":null},)"
      R"(["b.zip",3,"sha256:ab","e"]],"author":{"login":"x","ids":[1,[2]]}})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->body, "notes");
  EXPECT_TRUE(full->draft);
  EXPECT_TRUE(full->prerelease);
  ASSERT_EQ(full->assets.size(), 2u);
  EXPECT_EQ(full->assets[0].name, "a.zip");
  EXPECT_EQ(full->assets[0].size, 12u);
  EXPECT_FALSE(full->assets[0].digest);
  EXPECT_EQ(full->assets[1].digest, "sha256:ab");
  EXPECT_EQ(full->assets[1].browser_download_url, "e");

  // Two elements are enough in the array form, because the members after `html_url` have defaults
  // that fill the rest.
  auto pair = from_json_text<LatestRelease>(R"(["v3","u3"])");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->tag_name, "v3");
  EXPECT_FALSE(pair->body);
  EXPECT_TRUE(pair->assets.empty());
}

TEST(LatestRelease, Refusals) {
  // A missing key is known once the object closes, so the position is its closing brace:
  // {"html_url":"u"} is 16 characters long, giving column 16. Null is fine for the optional `body`
  // but refused for `draft` and `assets`, whose defaults stand in for an absent key and not for
  // null. The two wrong sizes differ in kind: 1.5 is an invalid type, -1 an invalid value.
  expect_outcomes<LatestRelease>({
      {R"({"html_url":"u"})", "missing field `tag_name` at line 1 column 16"},
      {R"({"tag_name":"t"})", "missing field `html_url` at line 1 column 16"},
      {R"({"tag_name":"t","html_url":"u","body":null})", "ok"},
      {R"({"tag_name":"t","html_url":"u","draft":null})",
       "invalid type: null, expected a boolean at line 1 column 43"},
      {R"({"tag_name":"t","html_url":"u","assets":null})",
       "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"tag_name":"t","html_url":"u","assets":[{"name":"a","browser_download_url":"d"}]})",
       "missing field `size` at line 1 column 80"},
      {R"({"tag_name":"t","html_url":"u","assets":[{"name":"a","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 63"},
      {R"({"tag_name":"t","html_url":"u","assets":[{"name":"a","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 62"},
      {R"(["v"])",
       "invalid length 1, expected struct LatestRelease with 6 elements at line 1 column 5"},
  });
  // By position "d" lands on `digest`, the third member, so nothing is left for the fourth and the
  // reported length is 3. An explicit null keeps the place of an absent digest.
  expect_outcomes<ReleaseAsset>({
      {R"(["a",1,"d"])",
       "invalid length 3, expected struct ReleaseAsset with 4 elements at line 1 column 11"},
      {R"(["a",1,null,"d"])", "ok"},
      {R"({"name":"a","size":"1","browser_download_url":"d"})",
       "invalid type: string \"1\", expected u64 at line 1 column 22"},
  });
}

TEST(ApiResponse, EnvelopeDefaultsAndFreeData) {
  // `code` is the one required member; `msg` falls back to an empty text and `data` to null.
  auto only_code = from_json_text<ApiResponse>(R"({"code":0})");
  ASSERT_TRUE(only_code) << only_code.error().text();
  EXPECT_EQ(only_code->code, 0);
  EXPECT_EQ(only_code->msg, "");
  EXPECT_TRUE(only_code->data.is_null());

  auto with_data = from_json_text<ApiResponse>(
      R"({"msg":"ok","data":[{"v":"1.0","url":"x"},{"n":2}],"code":-7})");
  ASSERT_TRUE(with_data) << with_data.error().text();
  EXPECT_EQ(with_data->code, -7);
  // A parsed value has its members sorted by key, so "url" comes out before "v" although the input
  // has them the other way round.
  EXPECT_EQ(base::json::to_compact(with_data->data), R"([{"url":"x","v":"1.0"},{"n":2}])");
  EXPECT_EQ(from_json_text<ApiResponse>("[5]").value().code, 5);

  // 200.0 is refused for an integer member although its value is whole. The array with four
  // elements fails at the fourth, in column 10, since the record takes three.
  expect_outcomes<ApiResponse>({
      {R"({"code":200.0})",
       "invalid type: floating point `200.0`, expected i64 at line 1 column 13"},
      {R"({"msg":"x"})", "missing field `code` at line 1 column 11"},
      {"[]", "invalid length 0, expected struct ApiResponse with 3 elements at line 1 column 2"},
      {R"([1,"m",3,4])", "trailing characters at line 1 column 10"},
  });
  // `data` is decoded as a value and uses the nesting budget: 126 arrays inside the
  // envelope's object reach the limit of 127 open containers.
  const std::string ok =
      R"({"code":1,"data":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(outcome<ApiResponse>(ok), "ok");
  const std::string deep =
      R"({"code":1,"data":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The envelope up to the value of `data` is 17 characters, so the 127th bracket, which would be
  // the 128th open container, stands in column 17 + 127 = 144.
  EXPECT_EQ(outcome<ApiResponse>(deep), "recursion limit exceeded at line 1 column 144");
}

// --- update state ----------------------------------------------------------------------

TEST(UpdateState, Decoding) {
  // The four required members without the braces, 99 characters long; the columns expected below
  // follow from that length.
  const std::string base =
      R"("checked_at":1700000000,"current_version":"0.9.0","latest_version":"1.0.0","latest_url":"https://x")";
  // The newline after the closing brace is accepted, while further text there is an error.
  auto s = decode_update_state("{" + base + "}\n");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->checked_at, 1700000000u);
  EXPECT_EQ(s->current_version, "0.9.0");
  EXPECT_EQ(s->latest_version, "1.0.0");
  EXPECT_EQ(s->latest_url, "https://x");
  EXPECT_EQ(s->notified_at, 0u);
  auto extra = decode_update_state("{" + base + R"(,"x":[{"a":[{}]}],"notified_at":5})");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(extra->notified_at, 5u);
  // Four elements fill the required members, and `notified_at`, the last one, keeps its default 0.
  auto array = decode_update_state(R"([1700000000,"0.9.0","1.0.0","https://x"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->latest_url, "https://x");
  EXPECT_EQ(array->notified_at, 0u);

  // The opening brace and the base text fill columns 1 to 100, so the repeated `latest_url` key
  // ends at 100 + 1 + 12 = 113 and is refused before its value is read. Keys match by case, which
  // makes `Checked_at` an unknown key: it is skipped beside the real one and does not replace it
  // when that is missing.
  struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"checked_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"checked_at":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
      {R"({"checked_at":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 17"},
      {"{" + base + R"(,"notified_at":null})",
       "invalid type: null, expected u64 at line 1 column 119"},
      {R"([1,"a","b"])",
       "invalid length 3, expected struct UpdateState with 5 elements at line 1 column 11"},
      {R"([1,"a","b","c",2,3])", "trailing characters at line 1 column 18"},
      {R"([1,"a","b","c",2,])", "trailing comma at line 1 column 18"},
      {"{" + base + "}{}", "trailing characters at line 1 column 102"},
      {"{" + base + R"(,"Checked_at":1})", "ok"},
      {R"({"Checked_at":1,"current_version":"","latest_version":"","latest_url":""})",
       "missing field `checked_at` at line 1 column 73"},
      {"{" + base + R"(,"latest_url":"y"})", "duplicate field `latest_url` at line 1 column 113"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"true", "invalid type: boolean `true`, expected struct UpdateState at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = decode_update_state(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.text;
  }
}

TEST(UpdateState, WrittenFormReadsBack) {
  UpdateState s{17, "1.0", "1.1", "https://r", 9};
  const std::string text = to_json_text(s);
  // Keys come out in declaration order, without spaces or a final newline. The initialiser of `s`
  // relies on the same order.
  EXPECT_EQ(
      text,
      R"({"checked_at":17,"current_version":"1.0","latest_version":"1.1","latest_url":"https://r","notified_at":9})");
  auto back = decode_update_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->notified_at, 9u);
}

// --- documents read by the command line ------------------------------------------------

TEST(FirmwareManifest, Members) {
  // The members left out here have defaults: an empty text, 0 or null, depending on their type.
  auto m =
      from_json_text<Manifest>(R"({"version":"2.1","digest":{"value":"ab","algorithm":"SHA256"}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "2.1");
  EXPECT_EQ(m->device_type, "");
  EXPECT_EQ(m->digest.value, "ab");
  EXPECT_EQ(m->digest.algorithm, "SHA256");
  EXPECT_EQ(m->size, 0u);
  EXPECT_EQ(m->release_date, "");
  EXPECT_TRUE(m->release_notes.is_null());
  // `release_notes` has no fixed type, so a text, an object and an array must all pass through
  // unchanged. A second JSON library parses the same text to give the expected compact form.
  for (const char* notes : {R"("text")", R"({"en":["a"]})", "[1,2]"}) {
    auto with = from_json_text<Manifest>(
        std::string(R"({"version":"1","digest":{"value":"v","algorithm":"a"},"release_notes":)") +
        notes + "}");
    ASSERT_TRUE(with) << with.error().text();
    EXPECT_EQ(base::json::to_compact(with->release_notes), nlohmann::json::parse(notes).dump());
  }
  // `device_type` may be missing as a key but holds the second place of the array form, so it has
  // to be given before `digest` can be.
  auto array = from_json_text<Manifest>(R"(["1","hand",{"value":"v","algorithm":"a"}])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->device_type, "hand");
  EXPECT_EQ(array->size, 0u);

  const std::string digest = R"("digest":{"value":"v","algorithm":"a"})";
  // ["1"] holds one element, yet the error says 2: the default of `device_type` fills the second
  // place and the count stops at `digest`, which has no default. In the object cases 15 characters
  // and the 38 of the digest text come first, then 8 for the size key, so the value -1 ends in
  // column 53 + 8 + 2 = 63.
  expect_outcomes<Manifest>({
      {R"(["1"])", "invalid length 2, expected struct Manifest with 6 elements at line 1 column 5"},
      {R"({"version":"1",)" + digest + R"(,"size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 63"},
      {R"({"version":"1",)" + digest + R"(,"size":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 64"},
      {R"({"version":"1",)" + digest + R"(,"device_type":null})",
       "invalid type: null, expected a string at line 1 column 72"},
      {R"({"version":"1"})", "missing field `digest` at line 1 column 15"},
      {R"({"version":"1","digest":{"value":"v"}})",
       "missing field `algorithm` at line 1 column 37"},
  });
}

TEST(CalibrationRun, Members) {
  // Complete but for `ended_at` and `steps`, and without braces, so that a case can append members
  // to it.
  const std::string head =
      R"("schema_version":1,"calibration_type":"tactile","run_id":"r1","source":"cli",)"
      R"("status":"done","started_at":"t0","privacy":{"redacted":true,"data_class":"raw"},)"
      R"("full_recording":{"file":"all.mcap"})";
  auto run = from_json_text<RunManifest>("{" + head + "}");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_FALSE(run->ended_at);
  EXPECT_TRUE(run->steps.empty());
  EXPECT_TRUE(run->privacy.redacted);
  EXPECT_EQ(run->full_recording.file, "all.mcap");
  // Both forms may stand in one list. The object leaves out `complete` and gets false, the array
  // gives it in second place.
  auto steps = from_json_text<RunManifest>("{" + head + R"(,"steps":[{"file":"s1"},["s2",true]]})");
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(steps->steps.size(), 2u);
  EXPECT_FALSE(steps->steps[0].complete);
  EXPECT_TRUE(steps->steps[1].complete);

  // Nine of the ten elements: `steps` comes last and defaults to an empty list. The next check
  // drops `full_recording` as well and fails at length 8, as that member has no default.
  const std::string nine =
      R"([1,"tactile","r1","cli","done","t0",null,{"redacted":false,"data_class":"x"},{"file":"f"}])";
  EXPECT_EQ(outcome<RunManifest>(nine), "ok");
  EXPECT_EQ(outcome<RunManifest>(
                R"([1,"tactile","r1","cli","done","t0",null,{"redacted":false,"data_class":"x"}])"),
            "invalid length 8, expected struct RunManifest with 10 elements at line 1 column 77");
  // A repeated record key is refused even when both values are equal. The length message uses the
  // singular for a record of one member.
  expect_outcomes<FullRecording>({
      {R"({"file":"a","file":"a"})", "duplicate field `file` at line 1 column 18"},
      {"[]", "invalid length 0, expected struct FullRecording with 1 element at line 1 column 2"},
  });
}

TEST(RecordingManifest, MembersAndEnumerations) {
  const std::string artifact =
      R"("recording":{"file":"r.mcap","complete":true,"compression":"zstd"})";
  const std::string privacy = R"("privacy":{"redacted":false,"data_class":"telemetry"})";
  // `status` is pasted in as raw JSON, so callers include the quotes or pass another form such as
  // null or a map. `more` goes before the last brace and must begin with a comma. `failures` is
  // not in the fixed part, so a caller has to add it for the document to decode.
  const auto doc = [&](const std::string& status, const std::string& more) {
    return R"({"schema_version":1,"run_id":"r","preset":"p","status":)" + status +
           R"(,"started_at":"t","cli_version":"1.0","devices":[{"sn":"S1","device_type":"hand"}],)"
           R"("channels":[{"name":"c","path":"/c","source":"s","scope":"x","schema_id":278,"required":true}],)" +
           artifact + "," + privacy + more + "}";
  };
  auto m = from_json_text<RecordingManifest>(doc(R"("completed")", R"(,"failures":[])"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->status, RecordingStatus::Completed);
  EXPECT_FALSE(m->ended_at);
  EXPECT_FALSE(m->user_name);
  EXPECT_FALSE(m->stop_reason);
  EXPECT_EQ(m->channels.at(0).schema_id, 278);
  EXPECT_FALSE(m->recording.duration_s);
  EXPECT_FALSE(m->devices.at(0).firmware_version);

  // Returns the bare message, which leaves out the line and column that text() adds.
  const auto status_of = [&](const std::string& status) {
    auto r = from_json_text<RecordingManifest>(doc(status, R"(,"failures":[])"));
    return r ? std::string(enum_name(r->status)) : r.error().message;
  };
  // A variant without content can also be written as a map with one key and null. A value other
  // than null or a second key is refused, and names match by case, so "Completed" is unknown.
  EXPECT_EQ(status_of(R"({"completed":null})"), "completed");
  EXPECT_EQ(status_of(R"("Completed")"),
            "unknown variant `Completed`, expected one of `preparing`, `recording`, `completed`, "
            "`partial`, `failed`");
  EXPECT_EQ(status_of("null"), "expected value");
  EXPECT_EQ(status_of("3"), "expected value");
  EXPECT_EQ(status_of(R"({"completed":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(status_of(R"({"completed":null,"failed":null})"), "expected value");

  // Turns an absent reason into "none", so that null can be compared like a named reason.
  const auto stop_of = [&](const std::string& reason) {
    auto r = from_json_text<RecordingManifest>(
        doc(R"("partial")", R"(,"failures":["x"],"stop_reason":)" + reason));
    if (!r) return r.error().message;
    return r->stop_reason ? std::string(enum_name(*r->stop_reason)) : std::string("none");
  };
  // Both names read as one value, which is written "teleop_ended".
  EXPECT_EQ(stop_of(R"("teleop_ended")"), "teleop_ended");
  EXPECT_EQ(stop_of(R"("teleop_disconnected")"), "teleop_ended");
  EXPECT_EQ(stop_of(R"("aborted")"), "aborted");
  EXPECT_EQ(stop_of("null"), "none");
  EXPECT_EQ(stop_of(R"("stop")"),
            "unknown variant `stop`, expected one of `user`, `teleop_disconnected`, "
            "`teleop_ended`, `channel_failed`, `finalize_failed`, `startup_failed`, `forced`, "
            "`aborted`");
  RecordingManifest written = *m;
  written.stop_reason = StopReason::TeleopEnded;
  EXPECT_NE(to_json_text(written).find(R"("stop_reason":"teleop_ended")"), std::string::npos);
  EXPECT_EQ(to_json_text(written).find("teleop_disconnected"), std::string::npos);
  // Setting the other enumerator gives the same text, so a written manifest has one name for both.
  written.stop_reason = StopReason::TeleopDisconnected;
  EXPECT_NE(to_json_text(written).find(R"("stop_reason":"teleop_ended")"), std::string::npos);

  // `failures` has no default: a manifest without failures must still carry an empty list.
  auto missing = from_json_text<RecordingManifest>(doc(R"("failed")", ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `failures`");
  // An optional member may be a missing key in the object form, as `firmware_version` is above,
  // but in the array form its place has to be filled, here the fourth with "left".
  expect_outcomes<ManifestDevice>({
      {R"(["S1","hand",null])",
       "invalid length 3, expected struct ManifestDevice with 4 elements at line 1 column 18"},
      {R"(["S1","hand",null,"left"])", "ok"},
  });
  // The member is a u16, whose largest value is 65535, so 70000 is refused and not cut down to its
  // low bits.
  expect_outcomes<ManifestChannel>({
      {R"({"name":"c","path":"/c","source":"s","scope":"x","schema_id":70000,"required":true})",
       "invalid value: integer `70000`, expected u16 at line 1 column 66"},
  });
  expect_outcomes<RecordingArtifact>({
      {R"({"file":"f","compression":"zstd"})", "missing field `complete` at line 1 column 33"},
  });
  expect_outcomes<Step>({{R"({"file":"f"})", "ok"}});
  // The array form needs all 14 members, null standing for absent optional ones.
  auto array = from_json_text<RecordingManifest>(
      R"([1,"r","p","failed","t",null,"1.0",null,[],[],{"file":"f","complete":false,)"
      R"("compression":"none","duration_s":null,"size_bytes":null,"total_frames":null},null,)"
      R"({"redacted":true,"data_class":"x"},[]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->status, RecordingStatus::Failed);
}

TEST(TactileCalibration, PayloadsAndResult) {
  auto ready = from_json_text<PoseReadyPayload>(
      R"({"step_index":1,"step_total":5,"step_name":"flat","seconds_per_pose":2.5})");
  ASSERT_TRUE(ready) << ready.error().text();
  // 2.5 has an exact binary form, so the floats can be compared for equality.
  EXPECT_EQ(ready->seconds_per_pose, 2.5f);
  auto review = from_json_text<PoseReviewPayload>(
      R"({"step_index":1,"step_total":5,"step_name":"flat","paired_frames":90,"warnings":["low"]})");
  ASSERT_TRUE(review) << review.error().text();
  EXPECT_EQ(review->warnings, std::vector<std::string>{"low"});

  // `frames_per_pose` is a map and keeps the last value of a repeated key, here 3 for "b", where a
  // repeated record key would be an error. It iterates in key order, so "a" comes first although
  // the text starts with "b".
  auto result = from_json_text<CalibrationResultData>(
      R"({"poses_collected":3,"frames_per_pose":{"b":2,"a":1,"b":3},"epochs":40,)"
      R"("best_val_loss":0.25,"alive_taxels":700,"dead_pct":1.5,"installed":true})");
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->frames_per_pose.size(), 2u);
  EXPECT_EQ(result->frames_per_pose.begin()->first, "a");
  EXPECT_EQ(result->frames_per_pose.at("a"), 1u);
  EXPECT_EQ(result->frames_per_pose.at("b"), 3u);
  EXPECT_FALSE(result->model_dir);
  EXPECT_FALSE(result->verified_alive_taxels);
  // The eighth element is the null for `model_dir`. `verified_alive_taxels` still needs the ninth
  // place, although it may be missing as a key.
  EXPECT_EQ(outcome<CalibrationResultData>(R"([3,{},40,0.25,700,1.5,true,null])"),
            "invalid length 8, expected struct CalibrationResultData with 9 elements at line 1 "
            "column 32");
  EXPECT_EQ(outcome<CalibrationResultData>(R"([3,{},40,0.25,700,1.5,true,"m",7])"), "ok");
}

TEST(SkillsListing, EntriesKeepNameAndType) {
  // The two entries give `type` and `name` in different orders, and the nested `_links` member
  // does not disturb the decode.
  auto list = from_json_text<std::vector<Entry>>(
      R"([{"name":"a","path":"skills/a","type":"dir","_links":{"self":"x"}},{"type":"file","name":"b"}])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].type, "dir");
  EXPECT_EQ((*list)[1].name, "b");
  // A map is refused before its brace is consumed, hence column 0. A scalar is reported after it
  // has been read: `true` gives column 4 in the update state cases.
  EXPECT_EQ(outcome<std::vector<Entry>>(R"({"name":"a"})"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// --- user-data bundle manifest ---------------------------------------------------------

const std::string kTactile =
    R"({"shape":[24,31],"pixels":744,"model":{"state":"present","safetensorsSha256":"s"},)"
    R"("params":{"sensitivity":2},"runs":[{"state":"present","name":"run1"}]})";

// Both arguments are pasted in as raw members, so one that is not empty has to start with a comma.
// `user` goes between `owner` and `devices`, `device_more` to the end of the single device.
std::string bundle(const std::string& user, const std::string& device_more = "") {
  return R"({"kind":"ovix_user_data","manifestVersion":3,"createdAt":"2026-01-01T00:00:00+00:00",)"
         R"("owner":{"sdkUserId":"u1","displayName":"Alice","isDefault":false})" +
         user + R"(,"devices":[{"deviceSn":"S1","tactile":)" + kTactile +
         R"(,"bags":[{"path":"bags/a","sha256":"h","frames":10}])" + device_more + "}]}";
}

TEST(BundleManifest, ReadsOptionalSectionsAsAbsent) {
  // A missing key and an explicit null must both give an absent section.
  for (const std::string& user : {std::string(), std::string(R"(,"user":null)")}) {
    auto m = from_json_text<BundleManifest>(bundle(user));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_FALSE(m->user);
    EXPECT_EQ(m->manifest_version, 3u);
    ASSERT_EQ(m->devices.size(), 1u);
    const DeviceManifest& d = m->devices[0];
    EXPECT_FALSE(d.ik);
    EXPECT_EQ(d.tactile.shape, (std::array<std::uint16_t, 2>{24, 31}));
    // The document holds the integer 2, which a floating-point member accepts; the reverse, 744.0
    // for an integer member, is refused.
    EXPECT_EQ(d.tactile.params.sensitivity, 2.0);
    EXPECT_FALSE(d.tactile.runs.at(0).reason);
    EXPECT_EQ(d.bags.at(0).frames, 10u);
  }
  // Packs several reading rules into one document: a state given as a map with one key, null for
  // an absent reason, profile "a" given twice, and an unknown `comment` member with nested
  // content.
  auto with_ik = from_json_text<BundleManifest>(bundle(
      R"(,"user":{"handModels":{"left":{"state":{"skipped":null},"reason":"file_missing"},"right":{"state":"missing","reason":null}}})",
      R"(,"ik":{"customOverrideIgnored":true,"profiles":{"b":{"state":"present"},"a":{"state":"missing"},"a":{"state":"skipped"}}},"comment":{"a":[1,2]})"));
  ASSERT_TRUE(with_ik) << with_ik.error().text();
  ASSERT_TRUE(with_ik->user);
  EXPECT_EQ(with_ik->user->hand_models.left.state, ArtifactState::Skipped);
  EXPECT_EQ(with_ik->user->hand_models.left.reason, ArtifactReason::FileMissing);
  EXPECT_FALSE(with_ik->user->hand_models.right.reason);
  const IkMeta& ik = *with_ik->devices[0].ik;
  EXPECT_TRUE(ik.custom_override_ignored);
  ASSERT_EQ(ik.profiles.size(), 2u);
  // Sorted by name, so "a" leads although "b" comes first in the text. Of the two "a" entries the
  // later one, with state skipped, is the one that stays.
  EXPECT_EQ(ik.profiles.begin()->first, "a");
  EXPECT_EQ(ik.profiles.at("a").state, ArtifactState::Skipped);
}

TEST(BundleManifest, Refusals) {
  // The member initialiser Present does not make the key optional: a document has to state it.
  expect_outcomes<HandModelFileMeta>({
      {R"({"path":"p"})", "missing field `state` at line 1 column 12"},
      {R"({"state":"Present"})",
       "unknown variant `Present`, expected one of `present`, `missing`, `skipped` at line 1 "
       "column 18"},
      {R"({"state":"missing","reason":"gone"})",
       "unknown variant `gone`, expected one of `param_missing`, `file_missing`, "
       "`not_sdk_managed`, `incomplete_pair`, `no_complete_run`, `invalid_bag_contract`, "
       "`legacy_ik_ignored`, `default_user_ik_disabled` at line 1 column 34"},
  });
  // Errors surface in reading order. A bad `shape` is reported at once, ahead of keys that are
  // missing further on, while the missing `pixels` shows at the closing brace. In the last case
  // `sensitivity` takes null, so the failure comes from the map given for `runs`.
  expect_outcomes<TactileMeta>({
      {R"({"shape":[24,31],"model":{"state":"present"},"params":{},"runs":[]})",
       "missing field `pixels` at line 1 column 67"},
      {R"({"shape":[24],"pixels":744})",
       "invalid length 1, expected an array of length 2 at line 1 column 13"},
      {R"({"shape":[24,31,1]})", "trailing characters at line 1 column 17"},
      {R"({"shape":[24,70000]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 18"},
      {R"({"shape":[24,31],"pixels":744.0})",
       "invalid type: floating point `744.0`, expected u32 at line 1 column 31"},
      {R"({"shape":[24,31],"pixels":1,"model":{"state":"present"},"params":{"sensitivity":null},"runs":{}})",
       "invalid type: map, expected a sequence at line 1 column 93"},
  });
  // `profiles` is a map keyed by name, so even an empty list is the wrong type for it.
  expect_outcomes<IkMeta>({
      {R"({"customOverrideIgnored":false,"profiles":[]})",
       "invalid type: sequence, expected a map at line 1 column 42"},
  });
  expect_outcomes<OwnerMeta>({
      {R"(["u1","Alice",true])", "ok"},
      {R"(["u1","Alice"])",
       "invalid length 2, expected struct OwnerMeta with 3 elements at line 1 column 14"},
  });
  // An empty object is accepted for this record because its one member is optional, as `params`
  // shows above. The array form must still hold one element, even if that is null.
  expect_outcomes<TactileParamsMeta>({
      {"[]",
       "invalid length 0, expected struct TactileParamsMeta with 1 element at line 1 column 2"},
      {"[null]", "ok"},
  });
  // The array form may end before `user` or `ik`, which then fails at the next element.
  const std::string owner = R"({"sdkUserId":"u","displayName":"d","isDefault":true})";
  expect_outcomes<BundleManifest>({
      {R"(["k",3,"t",)" + owner + "]",
       "invalid length 5, expected struct BundleManifest with 6 elements at line 1 column 64"},
      {R"(["k",3,"t",)" + owner + ",null,[]]", "ok"},
  });
  // One element is given and `ik` fills the second place by default, so the error raised at
  // `tactile` says length 2.
  expect_outcomes<DeviceManifest>({
      {R"(["S1"])",
       "invalid length 2, expected struct DeviceManifest with 4 elements at line 1 column 6"},
  });
  auto empty = from_json_text<BundleManifest>(
      R"({"kind":"k","manifestVersion":3,"createdAt":"t","owner":)" + owner + R"(,"devices":[]})");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->devices.empty());
}

TEST(BundleManifest, WriterLeavesAbsentKeysOutAndReadsBack) {
  BundleManifest m;
  m.kind = "ovix_user_data";
  m.manifest_version = 3;
  m.created_at = "2026-01-01T00:00:00+00:00";
  m.owner = {"u1", "Alice", true};
  DeviceManifest d;
  d.device_sn = "S1";
  d.tactile.shape = {24, 31};
  d.tactile.pixels = 744;
  d.tactile.model.state = ArtifactState::Missing;
  d.tactile.model.reason = ArtifactReason::NoCompleteRun;
  // JSON has no number for NaN, so the writer puts null. The key stays because the optional holds
  // a value, whereas `user`, `ik` and the unset digests disappear together with their keys.
  d.tactile.params.sensitivity = std::numeric_limits<double>::quiet_NaN();
  d.bags.push_back({"bags/a", "h", 3});
  m.devices.push_back(d);
  const std::string text = to_json_text(m);
  EXPECT_EQ(
      text,
      R"({"kind":"ovix_user_data","manifestVersion":3,"createdAt":"2026-01-01T00:00:00+00:00",)"
      R"("owner":{"sdkUserId":"u1","displayName":"Alice","isDefault":true},"devices":[{"deviceSn":"S1",)"
      R"("tactile":{"shape":[24,31],"pixels":744,"model":{"state":"missing","reason":"no_complete_run"},)"
      R"("params":{"sensitivity":null},"runs":[]},"bags":[{"path":"bags/a","sha256":"h","frames":3}]}]})");
  auto back = from_json_text<BundleManifest>(text);
  ASSERT_TRUE(back) << back.error().text();
  // A sensitivity that is not finite reads back absent; all else is unchanged.
  EXPECT_FALSE(back->devices[0].tactile.params.sensitivity);
  // The NaN went out as null and came back absent, and an absent value would now drop the key.
  // Putting it back lets the two texts be compared; comparing the numbers would not work, since
  // NaN is unequal to itself.
  back->devices[0].tactile.params.sensitivity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json_text(*back), text);

  // The value form leaves the same keys out, its members sorted by key.
  const base::json::Value tree = codec::to_json_value(m);
  EXPECT_EQ(base::json::to_compact(*tree.find("owner")),
            R"({"displayName":"Alice","isDefault":true,"sdkUserId":"u1"})");
  // A null pointer means that the key is not in the tree, which differs from a key whose value is
  // null.
  EXPECT_EQ(tree.find("user"), nullptr);
  EXPECT_EQ(
      base::json::to_compact(*tree.find("devices")->as_array()[0].find("tactile")->find("model")),
      R"({"reason":"no_complete_run","state":"missing"})");
  // Decoding goes by key, so the sorted members of the tree fill the record although they are not
  // in declaration order.
  auto from_tree = codec::from_json_value<BundleManifest>(tree);
  ASSERT_TRUE(from_tree) << from_tree.error().text();
  EXPECT_EQ(from_tree->devices[0].bags[0].frames, 3u);
}

// --- git reference and escalation record ---------------------------------------------

TEST(GitRef, CommitId) {
  // Unknown members are skipped at both levels, here `extra` in the outer object and `more` in the
  // inner one.
  auto r = from_json_text<Ref>(R"({"extra":1,"object":{"sha":"d1e2","more":[true]}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->object.sha, "d1e2");
  // The column tells which object lacks a member: for {"object":{}} it is 12, the inner closing
  // brace. In [["a"],1] the record is complete after one element, so the second is reported as
  // trailing characters in column 8.
  expect_outcomes<Ref>({
      {"{}", "missing field `object` at line 1 column 2"},
      {R"({"message":"x"})", "missing field `object` at line 1 column 15"},
      {R"({"object":{}})", "missing field `sha` at line 1 column 12"},
      {R"({"object":{"sha":null}})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"object":{"sha":"a"},"object":{"sha":"b"}})",
       "duplicate field `object` at line 1 column 30"},
      {"[]", "invalid length 0, expected struct Ref with 1 element at line 1 column 2"},
      {R"([["a"],1])", "trailing characters at line 1 column 8"},
      {"[[]]", "invalid length 0, expected struct RefObject with 1 element at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Ref at line 1 column 1"},
  });
}

TEST(EscalationRecord, ReadingDefaultsAndRefusals) {
  // Both members have defaults, so an empty object and an empty array are valid and give version 0
  // with no entries.
  auto empty = from_json_text<EscalationRecord>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 0u);
  EXPECT_TRUE(empty->seen.empty());
  auto one = from_json_text<EscalationRecord>("[1]");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->version, 1u);
  EXPECT_EQ(from_json_text<EscalationRecord>("[]").value().version, 0u);
  // The second entry is in the array form, in the order component, code, first seen, cleared,
  // escalated, so its `cleared` is true and its `escalated` false. The code 513 would not fit one
  // byte.
  auto entries = from_json_text<EscalationRecord>(
      R"({"note":{"x":[1]},"version":1,"seen":[{"component":3,"code":513,"first_seen_unix_s":1700000000,"cleared":false,"escalated":true,"why":"x"},[1,2,3,true,false]]})");
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->seen.size(), 2u);
  EXPECT_EQ(entries->seen[0].code, 513);
  EXPECT_TRUE(entries->seen[0].escalated);
  EXPECT_TRUE(entries->seen[1].cleared);

  // An entry that lacks `escalated`. Entries have no default for it, so closing the object here is
  // an error.
  const std::string code = R"("component":1,"code":2,"first_seen_unix_s":3,"cleared":false)";
  // 256 is one above the largest u8. A flag given as 0 is not converted to false, and a second
  // `seen` is refused even though both lists are empty.
  expect_outcomes<EscalationRecord>({
      {R"({"version":1,"seen":[{)" + code + "}]}", "missing field `escalated` at line 1 column 83"},
      {R"({"seen":[],"seen":[]})", "duplicate field `seen` at line 1 column 17"},
      {"[1,[],3]", "trailing characters at line 1 column 7"},
      {R"({"seen":[{"component":1,"code":2,"first_seen_unix_s":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 55"},
      {R"({"seen":[{"component":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {R"({"seen":[{"component":1,"code":2,"first_seen_unix_s":3,"cleared":0}]})",
       "invalid type: integer `0`, expected a boolean at line 1 column 66"},
      {R"({"seen":[[1,2,3,true]]})",
       "invalid length 4, expected struct SeenCode with 5 elements at line 1 column 21"},
      {R"({"seen":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"seen":["x"]})",
       "invalid type: string \"x\", expected struct SeenCode at line 1 column 12"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct EscalationRecord at line 1 column 4"},
  });
}

TEST(EscalationRecord, PrettyWrittenForm) {
  EscalationRecord r{1, {}};
  // The pretty form indents by two spaces, keeps an empty list on one line and ends without a
  // newline.
  EXPECT_EQ(to_json_text(r, base::json::Style::Pretty), "{\n  \"version\": 1,\n  \"seen\": []\n}");
  r.seen.push_back({4, 17, 1700000000, false, true});
  const std::string text = to_json_text(r, base::json::Style::Pretty);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"seen\": [\n    {\n      \"component\": 4,\n"
            "      \"code\": 17,\n      \"first_seen_unix_s\": 1700000000,\n"
            "      \"cleared\": false,\n      \"escalated\": true\n    }\n  ]\n}");
  auto back = from_json_text<EscalationRecord>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json_text(*back, base::json::Style::Pretty), text);
}

// --- raw tactile format ----------------------------------------------------------------

const std::string kRawRequired =
    R"("v":2,"encoding":"le","point_count":3,"point_stride":8,)"
    R"("point_fields":[{"name":"p","type":"u16","offset":0}],"aggregate_stride":4,"aggregate_fields":[])";

TEST(RawFormat, OptionalMembersAndFieldDefaults) {
  // The base text holds the seven required members. Its one point field gives neither `scale` nor
  // `unit`, so the scale becomes 1 and the unit stays absent.
  auto f = from_json_text<RawFormat>("{" + kRawRequired + "}");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->point_count, 3u);
  EXPECT_FALSE(f->unit);
  EXPECT_FALSE(f->positions);
  EXPECT_FALSE(f->base_rpy);
  ASSERT_EQ(f->point_fields.size(), 1u);
  EXPECT_EQ(f->point_fields[0].scale, 1.0f);
  EXPECT_FALSE(f->point_fields[0].unit);
  auto nulls = from_json_text<RawFormat>(
      "{" + kRawRequired +
      R"(,"unit":null,"positions":null,"point_rpy":null,"base_xyz":null,"base_rpy":null})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  // Comparing the written texts covers every written member at once: a null and a missing key must
  // give the same record.
  EXPECT_EQ(to_json_text(*nulls), to_json_text(*f));
  auto set = from_json_text<RawFormat>("{" + kRawRequired +
                                       R"(,"positions":[],"base_xyz":[1,2,3],"unit":"mm"})");
  ASSERT_TRUE(set) << set.error().text();
  // An empty list is a held value and differs from an absent one, so the optional is tested before
  // its content.
  ASSERT_TRUE(set->positions);
  EXPECT_TRUE(set->positions->empty());
  EXPECT_EQ(set->base_xyz, (std::array<float, 3>{1, 2, 3}));

  // The array form has twelve places and the optional ones need an explicit null, so eleven
  // elements fail. A fixed array of three refuses both two and four elements, with different
  // messages: the short one at its closing bracket, the long one at the surplus element.
  expect_outcomes<RawFormat>({
      {R"({"v":1,"point_count":1})", "missing field `encoding` at line 1 column 23"},
      {R"({"v":1,"encoding":"e","point_count":1,"point_stride":1,"point_fields":[],"aggregate_stride":1})",
       "missing field `aggregate_fields` at line 1 column 94"},
      {R"([1,"e",1,1,[],1,[],null,null,null,null])",
       "invalid length 11, expected struct RawFormat with 12 elements at line 1 column 39"},
      {R"([1,"e",1,1,[],1,[],null,null,null,null,null])", "ok"},
      {"{" + kRawRequired + R"(,"base_xyz":[1,2]})",
       "invalid length 2, expected an array of length 3 at line 1 column 169"},
      {"{" + kRawRequired + R"(,"base_xyz":[1,2,3,4]})",
       "trailing characters at line 1 column 172"},
      {R"({"point_count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 17"},
  });
  // Three and four elements both report length 4: `scale` has a default that fills the fourth
  // place, while `unit`, though optional, has to be given in the fifth. With two elements the
  // count stops at `offset`. Null is refused for `scale`, because its default replaces a missing
  // key and not a null.
  expect_outcomes<RawField>({
      {R"({"name":"a","type":"f32","offset":4,"scale":0.5})", "ok"},
      {R"({"name":"a","type":"f32","offset":4,"scale":null})",
       "invalid type: null, expected f32 at line 1 column 48"},
      {R"({"name":"a","type":"f32"})", "missing field `offset` at line 1 column 25"},
      {R"(["a","f32",4])",
       "invalid length 4, expected struct RawField with 5 elements at line 1 column 13"},
      {R"(["a","f32",4,0.5])",
       "invalid length 4, expected struct RawField with 5 elements at line 1 column 17"},
      {R"(["a","f32"])",
       "invalid length 2, expected struct RawField with 5 elements at line 1 column 11"},
      {R"(["a","f32",4,0.5,null])", "ok"},
      {R"({"name":"a","type":"f32","offset":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 37"},
  });
  auto scaled =
      from_json_text<RawField>(R"({"name":"a","type":"f32","offset":4,"scale":0.5,"unit":"N"})");
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->scale, 0.5f);
  EXPECT_EQ(scaled->unit, "N");
}

// --- firmware service replies, decoded from the envelope's value -----------------------

TEST(FirmwareCatalog, DecodedFromTheEnvelopeData) {
  // Decoding takes two steps: the envelope is read from text with `data` kept as a generic value,
  // and that value is then decoded as the firmware list.
  auto reply = from_json_text<ApiResponse>(
      R"({"code":200,"msg":"ok","data":[{"id":"f1","device_type_code":"H2","version":"2.0.1",)"
      R"("file_size":1024,"sha256":"ab","download_url":"https://d/f1","extra":[1],)"
      R"("manifest":{"version":"2.0.1","digest":{"value":"ab","algorithm":"sha256"},"release_notes":["x"]}}]})");
  ASSERT_TRUE(reply) << reply.error().text();
  auto list = codec::from_json_value<std::vector<FirmwareInfo>>(reply->data);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const FirmwareInfo& f = (*list)[0];
  EXPECT_EQ(f.file_size, 1024u);
  // The manifest inside the entry gives neither `device_type` nor `size`, so the defaults of the
  // text decoder must hold for the value decoder as well.
  EXPECT_EQ(f.manifest.device_type, "");
  EXPECT_EQ(f.manifest.size, 0u);
  EXPECT_EQ(base::json::to_compact(f.manifest.release_notes), R"(["x"])");

  // `tag` carries the type T into the lambda and has no other use. A parse error is returned in
  // the same way as a decode error, so a malformed test document shows up in the comparison.
  const auto value_outcome = [](const std::string& text, auto tag) {
    using T = typename decltype(tag)::type;
    auto v = base::json::parse(text);
    if (!v) return v.error().text();
    // The parsed tree is handed over to the decoder and is not used again.
    auto r = codec::from_json_value<T>(std::move(*v));
    return r ? std::string("ok") : r.error().text();
  };
  const std::string digest = R"("digest":{"value":"v","algorithm":"a"})";
  // Errors of the value decoder carry no line or column. They also use other words for numbers: -1
  // names the allowed range and 1.5 gives a bare "invalid number", where the text decoder speaks
  // of an invalid value or an invalid type.
  EXPECT_EQ(value_outcome(R"({"version":"1",)" + digest + R"(,"size":null})", TypeTag<Manifest>{}),
            "invalid type: null, expected u64");
  EXPECT_EQ(value_outcome(R"({"version":"1",)" + digest + R"(,"size":-1})", TypeTag<Manifest>{}),
            "invalid number: -1 is out of range for u64 (0..=18446744073709551615)");
  EXPECT_EQ(value_outcome(R"({"version":"1",)" + digest + R"(,"size":1.5})", TypeTag<Manifest>{}),
            "invalid number");
  // Names the kind of the value, "number", and not the value 3 itself.
  EXPECT_EQ(
      value_outcome(R"({"version":"1",)" + digest + R"(,"release_date":3})", TypeTag<Manifest>{}),
      "invalid type: number, expected a string");
  EXPECT_EQ(value_outcome(R"({"version":"1"})", TypeTag<Manifest>{}), "missing field `digest`");
  // Both `version` and `digest` are missing here, and the error names the one declared first.
  EXPECT_EQ(value_outcome("{}", TypeTag<Manifest>{}), "missing field `version`");
  EXPECT_EQ(value_outcome(R"(["1","t",{"value":"v","algorithm":"a"}])", TypeTag<Manifest>{}), "ok");
  // The message names the field but not its record: the outer `version` is there, and the missing
  // one belongs to `manifest`.
  EXPECT_EQ(
      value_outcome(R"({"id":"f","device_type_code":"c","version":"1","file_size":1,"sha256":"s",)"
                    R"("manifest":{"digest":{"value":"v","algorithm":"a"}},"download_url":"u"})",
                    TypeTag<FirmwareInfo>{}),
      "missing field `version`");
  EXPECT_EQ(value_outcome(R"({"version":"1"})", TypeTag<FirmwareInfo>{}), "missing field `id`");
  EXPECT_EQ(value_outcome(R"({"uuid":"u1","name":"x"})", TypeTag<Latest>{}), "ok");
  EXPECT_EQ(value_outcome("{}", TypeTag<Latest>{}), "missing field `uuid`");
  EXPECT_EQ(value_outcome("5", TypeTag<Latest>{}), "invalid type: number, expected struct Latest");
}

}  // namespace
}  // namespace ovix::core::documents
