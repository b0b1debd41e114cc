/*
 * Turns skeleton JSON into a `HandModel` in two steps. `read_json_skeleton` walks the text once
 * with a single `Reader`, descending through one function per record, and fills a `JsonSkeleton`;
 * `hand_model_from_skeleton` then picks out the geometry and inverts the base pose. The readers
 * share the reader's position, so each must consume exactly its own value before the next one
 * runs. Errors travel up as results, and the first one ends the parse. `parse_skeleton_json` joins
 * both steps and wraps a parse error in the library's own error type.
 */
#include "korvel/hand/skeleton_json.hpp"

#include <array>
#include <string>

#include "base/json/members.hpp"
#include "base/json/reader.hpp"

namespace ovix::korvel {
namespace {

using base::json::JsonResult;
using base::json::Reader;

using FieldDesc = base::json::FieldKey;

/// Reads one record in object or array form (exactly its fields). `read_field(i)` reads the
/// value of field i at the reader's position (optional fields read a null as absent themselves).
template <std::size_t N, class ReadField>
JsonResult<void> read_record(Reader& r, std::string_view record,
                             const std::array<FieldDesc, N>& fields, ReadField&& read_field) {
  return base::json::read_fields(r, record, fields, base::json::ArrayForm::Exact, read_field);
}

JsonResult<void> read_number(Reader& r, double& out) {
  auto v = r.read_f64();
  // On failure `out` keeps its earlier value, and the reader's error goes up unchanged.
  if (!v) return fail(std::move(v.error()));
  out = *v;
  return {};
}

JsonResult<void> read_vec3(Reader& r, Vec3& out) {
  constexpr std::string_view kExpected = "an array of length 3";
  const int c = r.peek();
  // End of input is told apart from a wrong type, so a truncated text gets its own message.
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c != '[') return fail(r.invalid_type(kExpected));
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (int i = 0; i < 3; ++i) {
    auto more = r.next_element(first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      // A short array is closed before the error is made. For `[1, 2]` the message reads "invalid
      // length 2, expected an array of length 3". The elements read so far stay in `out`, but
      // `read_json_skeleton` discards the whole result on failure.
      r.close_array();
      return fail(r.error_here("invalid length " + std::to_string(i) + ", expected " +
                               std::string(kExpected)));
    }
    if (auto e = read_number(r, out[i]); !e) return e;
  }
  r.leave();
  // The loop stops after three numbers, so whatever follows them is left to `end_exact_array`.
  return r.end_exact_array();
}

/// An optional field: null is absent, anything else is read by `read`.
template <class T, class Read>
JsonResult<void> read_optional(Reader& r, std::optional<T>& out, Read&& read) {
  auto null = r.read_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  // The value is built in a local and moved into `out` only after a successful read, so a failure
  // never leaves a half-read optional behind.
  T value{};
  if (auto e = read(r, value); !e) return e;
  out = std::move(value);
  return {};
}

JsonResult<void> read_pose(Reader& r, std::string_view record, JsonPose& out) {
  // The callback receives the index into this table, so table and callback must be changed
  // together. Order also matters for the array form, where position alone identifies a field. The
  // record name is a parameter because metacarpal and base poses share this reader.
  static constexpr std::array<FieldDesc, 2> kFields{{{"pos", true}, {"rpy", true}}};
  return read_record(r, record, kFields,
                     [&](std::size_t i) { return read_vec3(r, i == 0 ? out.pos : out.rpy); });
}

JsonResult<void> read_bones(Reader& r, JsonBones& out) {
  static constexpr std::array<FieldDesc, 3> kFields{
      {{"proximal", true}, {"middle", true}, {"distal", true}}};
  return read_record(r, "JsonBones", kFields, [&](std::size_t i) {
    return read_number(r, i == 0 ? out.proximal : i == 1 ? out.middle : out.distal);
  });
}

JsonResult<void> read_coupling(Reader& r, JsonCouplingK& out) {
  static constexpr std::array<FieldDesc, 3> kFields{
      {{"K_FLEX", true}, {"K_ABD", true}, {"K_CROSS", true}}};
  return read_record(r, "JsonCouplingK", kFields, [&](std::size_t i) {
    return read_number(r, i == 0 ? out.k_flex : i == 1 ? out.k_abd : out.k_cross);
  });
}

/// Fields 0..3 shared by the finger and the thumb.
JsonResult<void> read_finger_field(Reader& r, JsonFinger& out, std::size_t i) {
  // The index comes straight from the tables in `read_finger` and `read_thumb`, so their first
  // four rows must keep the same order. Index 3, the coil rotation, takes the default branch.
  switch (i) {
    case 0:
      return read_pose(r, "JsonMetacarpal", out.metacarpal);
    case 1:
      return read_bones(r, out.bones);
    case 2:
      return read_vec3(r, out.coil_offset);
    default:
      return read_optional(r, out.coil_rpy, read_vec3);
  }
}

JsonResult<void> read_finger(Reader& r, JsonFinger& out) {
  static constexpr std::array<FieldDesc, 4> kFields{
      {{"metacarpal", true}, {"bones", true}, {"coilOffset", true}, {"coilRPY", false, "coilRpy"}}};
  return read_record(r, "JsonFinger", kFields,
                     [&](std::size_t i) { return read_finger_field(r, out, i); });
}

JsonResult<void> read_thumb(Reader& r, JsonThumbFinger& out) {
  // The flag is false for the fields read through `read_optional`. The two extra thumb fields come
  // last so that indices 0 to 3 can go to `read_finger_field`.
  static constexpr std::array<FieldDesc, 6> kFields{{{"metacarpal", true},
                                                     {"bones", true},
                                                     {"coilOffset", true},
                                                     {"coilRPY", false, "coilRpy"},
                                                     {"cmcRotOffset", false},
                                                     {"couplingK", false}}};
  return read_record(r, "JsonThumbFinger", kFields, [&](std::size_t i) -> JsonResult<void> {
    if (i < 4) return read_finger_field(r, out, i);
    if (i == 4) return read_optional(r, out.cmc_rot_offset, read_number);
    return read_optional(r, out.coupling_k, read_coupling);
  });
}

JsonResult<void> read_finger_set(Reader& r, JsonFingerSet& out) {
  static constexpr std::array<FieldDesc, 5> kFields{
      {{"thumb", true}, {"index", true}, {"middle", true}, {"ring", true}, {"pinky", true}}};
  return read_record(r, "JsonFingerSet", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0:
        return read_thumb(r, out.thumb);
      case 1:
        return read_finger(r, out.index);
      case 2:
        return read_finger(r, out.middle);
      case 3:
        return read_finger(r, out.ring);
      default:
        return read_finger(r, out.pinky);
    }
  });
}

JsonResult<void> read_overrides(Reader& r, JsonOverrides& out) {
  static constexpr std::array<FieldDesc, 2> kFields{{{"emfBase", true}, {"fingers", true}}};
  return read_record(r, "JsonOverrides", kFields, [&](std::size_t i) {
    return i == 0 ? read_pose(r, "JsonEmfBase", out.emf_base) : read_finger_set(r, out.fingers);
  });
}

// `read_optional` calls its reader as `read(r, value)`, so the member function needs this
// free-standing form.
JsonResult<void> read_string(Reader& r, std::string& out) { return r.read_string(out); }

JsonResult<void> read_meta(Reader& r, JsonMeta& out) {
  static constexpr std::array<FieldDesc, 2> kFields{{{"hand", true}, {"data_dir", false}}};
  return read_record(r, "JsonMeta", kFields, [&](std::size_t i) {
    return i == 0 ? r.read_string(out.hand) : read_optional(r, out.data_dir, read_string);
  });
}

JsonResult<void> read_metadata(Reader& r, base::json::Value& out) {
  // Metadata is kept as a generic JSON value, so its inner structure is not checked here.
  auto v = r.read_value();
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

FingerModel finger_model(const JsonFinger& f) {
  FingerModel m;
  m.meta_pos = f.metacarpal.pos;
  m.bones = Vec3(f.bones.proximal, f.bones.middle, f.bones.distal);
  m.emf_rx_pos = f.coil_offset;
  // An absent or null coil rotation means no rotation relative to the last bone.
  m.emf_rx_rpy = f.coil_rpy.value_or(Vec3::Zero());
  return m;
}

}  // namespace

Result<JsonSkeleton, base::json::Error> read_json_skeleton(std::string_view text) {
  Reader r(text);
  JsonSkeleton out;
  static constexpr std::array<FieldDesc, 3> kFields{
      {{"overrides", true}, {"meta", false}, {"metadata", false}}};
  auto read = read_record(r, "JsonSkeleton", kFields, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return read_overrides(r, out.overrides);
    if (i == 1) return read_optional(r, out.meta, read_meta);
    auto e = read_optional(r, out.metadata, read_metadata);
    return e;
  });
  if (!read) return fail(std::move(read.error()));
  // The reader must be at the end once the record is complete, so a second value after the
  // skeleton is an error. The line feed that ends the built-in texts is accepted.
  if (auto e = r.expect_end(); !e) return fail(std::move(e.error()));
  return out;
}

HandModel hand_model_from_skeleton(const JsonSkeleton& skeleton) {
  HandModel m;
  const JsonPose& base = skeleton.overrides.emf_base;
  // The inversion covers rotation as well as position, so with a rotated base the result is -Rᵀp
  // and not just the negated position.
  std::tie(m.emf_tx_pos, m.emf_tx_rpy) = inverse_xyz_rpy(base.pos, base.rpy);
  const JsonFingerSet& f = skeleton.overrides.fingers;
  m.thumb = finger_model(f.thumb);
  // The order fixes the finger numbers: index is finger 1 and pinky finger 4. Parameter blocks and
  // joint angles are addressed by these numbers, so reordering would silently swap fingers.
  m.fingers = {finger_model(f.index), finger_model(f.middle), finger_model(f.ring),
               finger_model(f.pinky)};
  return m;
}

Result<HandModel, Error> parse_skeleton_json(std::string_view text) {
  auto skeleton = read_json_skeleton(text);
  if (!skeleton) {
    // The fixed text says which operation failed, and the reader's own message follows as the
    // detail.
    return fail(korvel::Error{"failed to parse skeleton JSON string", skeleton.error().text()});
  }
  return hand_model_from_skeleton(*skeleton);
}

}  // namespace ovix::korvel
