// Golden JSON-Schema documents of types with nested records, fixed arrays, optional values,
// defaults, descriptions and enumerations.

#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "core/schema/json_schema.hpp"
#include "core/schema/types.hpp"

namespace ovix::core {
namespace {

// Checks the JSON Schema text generated for a set of message types against exact strings. Each
// test gets a document as compact JSON through `doc` and compares it with text assembled from the
// fragments and helpers below, either whole or, for two types, by searching for selected pieces.
// The comparison is byte for byte, so key order, number spelling and escapes all count: object
// keys and the names in `required` stand in alphabetical order, not in the order of the C++
// fields. `kHead` leaves its object open after a comma, so each use must append the remaining
// members and the closing brace.
const std::string kHead = R"({"$schema":"http://json-schema.org/draft-07/schema#",)";
const std::string kF32 = R"({"format":"float","type":"number"})";
const std::string kF64 = R"({"format":"double","type":"number"})";
// Unsigned integers carry a lower bound, spelled `0.0` and not `0`; the text comparison tells the
// two apart even though they are equal as numbers.
const std::string kU8 = R"({"format":"uint8","minimum":0.0,"type":"integer"})";
const std::string kU32 = R"({"format":"uint32","minimum":0.0,"type":"integer"})";
const std::string kU64 = R"({"format":"uint64","minimum":0.0,"type":"integer"})";
const std::string kString = R"({"type":"string"})";
// Built from `kString`, `kU32` and `kU64`, so it must stay below them: namespace-scope strings in
// one source file are initialized in order of definition.
const std::string kHeader = R"({"properties":{"frame_id":)" + kString + R"(,"seq":)" + kU32 +
                            R"(,"timestamp_us":)" + kU64 +
                            R"(},"required":["frame_id","seq","timestamp_us"],"type":"object"})";

// `element` is the complete schema of one component and is repeated four times, with `w` first
// because the keys are sorted. Inside the raw string `\n` is a backslash and an `n`, which is how
// the writer escapes a line break in JSON; an ordinary literal would need `\\n`.
std::string quaternion(const std::string& element) {
  return R"({"description":"四元数（泛型精度）\n\n用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 `f64`，`Quaternion<f32>` 用于 `Pose` 和 `FrameTransform`。","properties":{"w":)" +
         element + R"(,"x":)" + element + R"(,"y":)" + element + R"(,"z":)" + element +
         R"(},"required":["w","x","y","z"],"type":"object"})";
}

// A fixed-length array has equal bounds: `array_of(kF32, 3)` gives `"maxItems":3,"minItems":3`.
// Lists of variable length carry neither bound and are written out by hand where they occur.
std::string array_of(const std::string& item, int n) {
  return R"({"items":)" + item + R"(,"maxItems":)" + std::to_string(n) + R"(,"minItems":)" +
         std::to_string(n) + R"(,"type":"array"})";
}

std::string vector3(const std::string& element) {
  return R"({"properties":{"x":)" + element + R"(,"y":)" + element + R"(,"z":)" + element +
         R"(},"required":["x","y","z"],"type":"object"})";
}

// An id without a document yields "none", which is not JSON, so a missing type shows up as an
// ordinary text mismatch and the empty optional is never dereferenced.
std::string doc(SchemaId id) {
  auto document = schema_document(id);
  return document ? base::json::to_compact(*document) : "none";
}

TEST(SchemaDocuments, TorqueCmdFrame) {
  // The nested record has no `$schema` and no `title`; only the outermost document carries them.
  const std::string torque_cmd =
      R"({"properties":{"iq_a_sv":)" + kF32 + R"(},"required":["iq_a_sv"],"type":"object"})";
  EXPECT_EQ(doc(321),
            kHead + R"("properties":{"joints":)" + array_of(torque_cmd, 20) + R"(,"seq":)" + kU32 +
                R"(},"required":["joints","seq"],"title":"ovix.TorqueCmdFrame","type":"object"})");
  // The element type's own document has the same body.
  EXPECT_EQ(doc(320), kHead + R"("properties":{"iq_a_sv":)" + kF32 +
                          R"(},"required":["iq_a_sv"],"title":"ovix.TorqueCmd","type":"object"})");
}

TEST(SchemaDocuments, ImuData) {
  // Nine values for a 3x3 matrix, expected as one flat array and not as nested rows.
  const std::string covariance = array_of(kF64, 9);
  EXPECT_EQ(
      doc(261),
      kHead + R"("properties":{"angular_velocity":)" + vector3(kF64) +
          R"(,"angular_velocity_covariance":)" + covariance + R"(,"header":)" + kHeader +
          R"(,"linear_acceleration":)" + vector3(kF64) + R"(,"linear_acceleration_covariance":)" +
          covariance + R"(,"orientation":)" + quaternion(kF64) + R"(,"orientation_covariance":)" +
          covariance +
          R"(},"required":["angular_velocity","angular_velocity_covariance","header","linear_acceleration","linear_acceleration_covariance","orientation","orientation_covariance"],"title":"ovix.ImuData","type":"object"})");
}

TEST(SchemaDocuments, HandSkeleton) {
  const std::string pose = R"({"properties":{"orientation":)" + quaternion(kF32) +
                           R"(,"position":)" + array_of(kF32, 3) +
                           R"(},"required":["orientation","position"],"type":"object"})";
  // `joints` below is a variable-length list, so this schema is placed under a bare `items`,
  // whereas `position` inside the pose keeps its fixed size of 3.
  const std::string joint = R"({"properties":{"confidence":)" + kF32 + R"(,"name":)" + kString +
                            R"(,"pose":)" + pose +
                            R"(},"required":["confidence","name","pose"],"type":"object"})";
  EXPECT_EQ(
      doc(0x8006),
      kHead + R"("properties":{"header":)" + kHeader + R"(,"joints":{"items":)" + joint +
          R"(,"type":"array"}},"required":["header","joints"],"title":"ovix.HandSkeleton","type":"object"})");
}

// An enumeration whose values are described becomes a `oneOf` with one single-value `enum` per
// value. That list is an array, so it is not sorted: Idle comes first and Erasing after Failed.
// The last piece uses the delimiter `j` because its text contains `)` directly followed by a
// quote, which would end a plain raw string early; the full-width parentheses of the other pieces
// do not.
const std::string kUpgradeStateInner =
    R"({"description":"升级状态（协议层原始状态）\n\n设备端与 SDK 端通信使用的原始状态枚举。 包含内部状态（如 Erasing、Ready），不直接暴露给最终用户。\n\n**注意**：用户层请使用 `ovix_sdk::execute::UpgradeState`。","oneOf":[)"
    R"({"description":"空闲，未在升级","enum":["Idle"],"type":"string"},)"
    R"({"description":"接收数据中","enum":["Receiving"],"type":"string"},)"
    R"({"description":"升级中（写入、校验）","enum":["Upgrading"],"type":"string"},)"
    R"({"description":"写入完成，即将重启","enum":["Rebooting"],"type":"string"},)"
    R"({"description":"升级失败","enum":["Failed"],"type":"string"},)"
    R"({"description":"正在擦除 Flash（内部状态，不对用户暴露）","enum":["Erasing"],"type":"string"},)"
    R"({"description":"擦除完成，准备接收数据（内部状态，不对用户暴露）","enum":["Ready"],"type":"string"},)"
    R"j({"description":"Upgrade completed without reboot (e.g. all targets version-matched)","enum":["Completed"],"type":"string"}]})j";

// Covers two field forms. The optional `error_code` accepts `null` and is absent from `required`.
// `state` has a description of its own besides that of its enumeration, so the enumeration is
// wrapped in a one-element `allOf` and the field's text stands beside it.
TEST(SchemaDocuments, UpgradeStatusResponse) {
  EXPECT_EQ(
      doc(264),
      kHead +
          R"("description":"升级状态响应 - GET/SUB /upgrade/status\n\n从设备获取的升级状态信息。\n\n# 字段说明 - `state`: 当前升级状态 - `progress`: 进度百分比 (0-100) - `error_code`: 错误码（仅在 state=Failed 时有值）",)"
          R"("properties":{"error_code":{"description":"错误码（仅在 state=Failed 时有值）\n\n序列化时不可省略该字段：紧凑二进制编码需要完整的 Option 值，缺省时也写入空值标记。","format":"uint16","minimum":0.0,"type":["integer","null"]},)"
          R"j("progress":{"description":"进度百分比 (0-100)","format":"uint8","minimum":0.0,"type":"integer"},)j"
          R"("state":{"allOf":[)" +
          kUpgradeStateInner +
          R"(],"description":"升级状态"}},"required":["progress","state"],"title":"ovix.UpgradeStatusResponse","type":"object"})");
}

// `total_size` is listed in `required` although its description ties it to Prepare: the schema
// follows the field's type, not its prose.
TEST(SchemaDocuments, UpgradeControlRequest) {
  EXPECT_EQ(
      doc(265),
      kHead +
          R"("description":"升级控制请求 - SET /upgrade_control\n\nSDK 侧使用，发送升级控制指令到设备。",)"
          R"("properties":{"action":{"allOf":[{"description":"升级控制动作","oneOf":[)"
          R"({"description":"无操作","enum":["None"],"type":"string"},)"
          R"({"description":"准备升级（擦除 Flash）","enum":["Prepare"],"type":"string"},)"
          R"({"description":"取消升级","enum":["Cancel"],"type":"string"}]}],"description":"控制动作"},)"
          R"("total_size":{"description":"固件总大小（Prepare 时必填）","format":"uint32","minimum":0.0,"type":"integer"}},)"
          R"("required":["action","total_size"],"title":"ovix.UpgradeControlRequest","type":"object"})");
}

TEST(SchemaDocuments, UpgradeDataRequestDefaultsItsTotalSize) {
  const std::string text = doc(263);
  // The default is spelled `0`, unlike the minimum `0.0` in the same field.
  EXPECT_NE(
      text.find(
          R"("total_size":{"default":0,"description":"固件总大小（首次请求时必填，后续请求可为 0）","format":"uint32","minimum":0.0,"type":"integer"})"),
      std::string::npos);
  // A field with a default need not be sent, so `total_size` is missing from this list.
  EXPECT_NE(
      text.find(R"("required":["data","is_last","offset"],"title":"ovix.UpgradeDataRequest")"),
      std::string::npos);
  // This piece stops in the middle of the description, so the text after it is not compared.
  EXPECT_NE(
      text.find(
          R"("description":"升级数据请求 - SET /upgrade/data\n\nSDK 侧使用，发送固件分片到设备。\n\n# 字段说明 - `total_size`: 固件总大小（首次请求 offset=0 时必填）)"),
      std::string::npos);
}

// The id 345 is the 0x0159 named in the description: 256 + 5 * 16 + 9. `healthy_sec` may be `null`
// and is left out of `required`, which holds `error_code` alone.
TEST(SchemaDocuments, FaultEdgeHasItsOnlyOptionalField) {
  EXPECT_EQ(
      doc(345),
      kHead +
          R"("description":"故障周期沿（`0x0001`）。`error_code == 0` 表示全部清除。\n\nid 已分配：紧凑二进制编码按顺序写字段、不写字段名，字段及其顺序因此冻结；语义变更须换新 id。schema_id 0x0159（`primitives.yaml` `id_only`）。",)"
          R"("properties":{"error_code":{"description":"HMS 错误码，0 表示全部清除。","format":"uint16","minimum":0.0,"type":"integer"},)"
          R"("healthy_sec":{"description":"`Some` = 上升沿，携带上一次故障周期结束到本次的无故障秒数","format":"uint32","minimum":0.0,"type":["integer","null"]}},)"
          R"("required":["error_code"],"title":"ovix.FaultEdge","type":"object"})");
}

TEST(SchemaDocuments, ExampleOutput) {
  EXPECT_EQ(
      doc(0x9001),
      kHead +
          R"("description":"Example 虚拟资源输出\n\n简单的示例输出类型，包含一条消息字符串。 用于验证虚拟资源框架的可行性。",)"
          R"("properties":{"message":{"description":"输出消息","type":"string"}},"required":["message"],"title":"ovix.ExampleOutput","type":"object"})");
}

TEST(SchemaDocuments, NestingIsWrittenOutAtEveryDepth) {
  const std::string text = doc(282);
  // Five finger records, each holding five transfer and five node records in full.
  EXPECT_NE(text.find(R"("nodes":{"items":{"properties":{"ms_since_last_response":)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("transfer_stats":{"items":{"properties":{"timeout_rate_pct":)" + kU8),
            std::string::npos);
  // The two closing braces after `"array"` end the field and then `properties`, so these bounds of
  // 5 belong to the outer `fingers` array and not to a list nested in it.
  EXPECT_NE(
      text.find(
          R"("maxItems":5,"minItems":5,"type":"array"}},"required":["fingers"],"title":"ovix.HandCommunicationDiagnostics")"),
      std::string::npos);

  // Both lists of `HmsErrorCode` carry the same full schema.
  const std::string code =
      R"({"items":{"properties":{"code":{"format":"uint16","minimum":0.0,"type":"integer"},"component_id":)" +
      kU8 + R"(},"required":["code","component_id"],"type":"object"},"type":"array"})";
  const std::string hms = doc(346);
  // The quote and colon after the name keep the search from matching `before_power_off_missed`.
  EXPECT_NE(hms.find(R"("before_power_off":)" + code), std::string::npos);
  EXPECT_NE(hms.find(R"("codes":)" + code), std::string::npos);
}

}  // namespace
}  // namespace ovix::core
