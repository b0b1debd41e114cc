/*
 * Copies a URDF template while writing one hand model's dimensions into it. The model first fills
 * two lookup tables, one keyed by joint name and one by link plus visual name. A single pass over
 * the XML tokens then remembers the enclosing link, joint and visual, and rewrites self-closing
 * origin and cylinder tags that have a table entry. Other tokens are appended as raw text, so
 * layout and comments survive. The names built here must match the template's exactly, because an
 * entry that is never met changes nothing.
 */
#include "korvel/urdf/generate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvel/urdf/xml_tokenizer.hpp"

namespace ovix::korvel {
namespace {

// An empty optional means "keep the template's attribute", which is different from a zero vector.
struct OriginPatch {
  std::optional<Vec3> xyz;
  std::optional<Vec3> rpy;
};

struct VisualPatch {
  OriginPatch origin;
  std::optional<double> length;
};

// The standard library has no hash for std::pair, so the visual table needs its own.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

using JointTable = std::unordered_map<std::string, OriginPatch>;
using VisualTable = std::unordered_map<std::pair<std::string, std::string>, VisualPatch, PairHash>;

// Both lists run in the same finger order, but coil joints use the short names: index 0 gives
// "index_finger_pip" and "index_rx_coil_fixed".
constexpr const char* kLinkFingers[4] = {"index_finger", "middle_finger", "ring_finger", "pinky"};
constexpr const char* kCoilFingers[4] = {"index", "middle", "ring", "pinky"};
constexpr const char* kBones[3] = {"proximal", "middle", "distal"};

/// The rotation that turns +Z onto the direction d (unit length).
Mat3 rotation_onto(Vec3 d) {
  d.normalize();
  // Cross product of +Z and d: the rotation axis, with a length equal to the sine of the angle.
  const Vec3 c(-d.y(), d.x(), 0);
  const double c2 = c.squaredNorm();
  // The bound is the double epsilon squared, matching the squared length. Below it the axis cannot
  // be normalised, so the code after this block handles d along Z.
  if (c2 > 4.930380657631324e-32) {
    const double angle = std::acos(d.z());
    if (angle == 0) return Mat3::Identity();
    const Mat3 k = skew(c / std::sqrt(c2));
    // Rodrigues' formula about the unit axis.
    return Mat3::Identity() + std::sin(angle) * k + (1 - std::cos(angle)) * k * k;
  }
  if (d.z() >= 0) return Mat3::Identity();
  // For d = -Z, a half turn about X is used; the tiny terms are sin(pi) as a double.
  Mat3 r = Mat3::Identity();
  r(1, 1) = r(2, 2) = -1;
  r(2, 1) = 1.2246467991473532e-16;
  r(1, 2) = -1.2246467991473532e-16;
  return r;
}

void build_tables(const HandModel& model, JointTable& joints, VisualTable& visuals) {
  const Vec3 zeros = Vec3::Zero();
  joints["emf_tx_to_wrist"] = {model.emf_tx_pos / 1000, model.emf_tx_rpy};
  joints["thumb_metacarpal_fixed"] = {model.thumb.meta_pos / 1000, zeros};
  // Keeps the template's xyz but replaces its 0.7853981634 yaw with zero.
  joints["thumb_cmc_rot"] = {std::nullopt, zeros};
  const char* thumb_bone_joints[3] = {"thumb_mcp", "thumb_ip", "thumb_tip_fixed"};
  for (int b = 0; b < 3; ++b) {
    // Each joint sits at the far end of its bone along -Z: 40 mm becomes z = -0.04.
    joints[thumb_bone_joints[b]] = {Vec3(0, 0, model.thumb.bones[b] / -1000), std::nullopt};
  }
  joints["thumb_rx_coil_fixed"] = {model.thumb.emf_rx_pos / 1000, model.thumb.emf_rx_rpy};
  for (int f = 0; f < 4; ++f) {
    const FingerModel& m = model.fingers.at(static_cast<std::size_t>(f));
    const std::string name = kLinkFingers[f];
    joints[name + "_metacarpal_fixed"] = {m.meta_pos / 1000, std::nullopt};
    const char* suffixes[3] = {"_pip", "_dip", "_tip_fixed"};
    for (int b = 0; b < 3; ++b) {
      joints[name + suffixes[b]] = {Vec3(0, 0, m.bones[b] / -1000), std::nullopt};
    }
    joints[std::string(kCoilFingers[f]) + "_rx_coil_fixed"] = {m.emf_rx_pos / 1000, m.emf_rx_rpy};
  }
  // Bone lines.
  for (int f = 0; f < 5; ++f) {
    // finger() counts the thumb as 0, whereas model.fingers starts at the index finger, hence the
    // f - 1 below.
    const FingerModel& m = model.finger(static_cast<std::size_t>(f));
    const std::string prefix = f == 0 ? "thumb" : kLinkFingers[f - 1];
    for (int b = 0; b < 3; ++b) {
      const double length = m.bones[b] / 1000;
      const std::string link = prefix + "_" + kBones[b];
      // The cylinder is centred on its origin, so a 0.04 m bone puts it at z = -0.02.
      visuals[{link, link + "_line"}] = {{Vec3(0, 0, -0.5 * length), std::nullopt}, length};
    }
  }
  // Palm lines from the wrist origin to each metacarpal.
  for (int i = 0; i < 5; ++i) {
    const Vec3 v = model.finger(static_cast<std::size_t>(i)).meta_pos / 1000;
    const double n = v.norm();
    // A metacarpal at the wrist has no direction and v / n would divide by zero; without an entry
    // the template's line stays.
    if (n < 1e-12) continue;
    visuals[{"wrist", "wrist_palm_" + std::to_string(i)}] = {
        {0.5 * v, matrix_rpy(rotation_onto(v / n))}, n};
  }
}

// Each attribute comes from the patch, else from the template text, else "0 0 0". The tag is
// rebuilt with xyz and rpy only.
std::string patch_origin(const OriginPatch& patch, std::string_view attrs) {
  auto text = [&attrs](const std::optional<Vec3>& v, std::string_view name) {
    if (v) return format_vec3(*v);
    if (auto a = xml::find_attribute(attrs, name)) return std::string(*a);
    return std::string("0 0 0");
  };
  return fmt::format("<origin xyz=\"{}\" rpy=\"{}\"/>", text(patch.xyz, "xyz"),
                     text(patch.rpy, "rpy"));
}

}  // namespace

std::string format_fixed10(double value) { return fmt::format("{:.10f}", value + 0.0); }

std::string format_vec3(const Vec3& v) {
  return format_fixed10(v.x()) + " " + format_fixed10(v.y()) + " " + format_fixed10(v.z());
}

Result<std::string, std::string> generate_urdf(std::string_view tmpl, const HandModel& model) {
  // build_tables reads fingers 0 to 3 with at(), which would throw on a shorter list.
  if (model.fingers.size() < 4) return fail(std::string("hand model needs four fingers"));
  JointTable joints;
  VisualTable visuals;
  build_tables(model, joints, visuals);

  std::string out;
  out.reserve(tmpl.size() + 1024);
  std::optional<std::string> link, joint, visual;
  bool in_geometry = false;
  xml::Tokenizer tokens(tmpl);
  while (true) {
    auto next = tokens.next();
    // The outer result carries a parse error; an empty inner value marks the end of input.
    if (!next) return fail("XML parse error: " + next.error());
    if (!*next) break;
    const xml::Event& ev = **next;
    auto name_attr = [&ev] {
      auto n = xml::find_attribute(ev.attrs, "name");
      return std::string(n.value_or(""));
    };
    if (ev.kind == xml::EventKind::Start) {
      if (ev.name == "link") {
        link = name_attr();
      } else if (ev.name == "joint") {
        joint = name_attr();
      } else if (ev.name == "visual") {
        visual = name_attr();
      } else if (ev.name == "geometry") {
        in_geometry = true;
      }
    } else if (ev.kind == xml::EventKind::End) {
      if (ev.name == "link") {
        link.reset();
        visual.reset();
      } else if (ev.name == "joint") {
        joint.reset();
      } else if (ev.name == "visual") {
        visual.reset();
      } else if (ev.name == "geometry") {
        in_geometry = false;
      }
    } else if (ev.kind == xml::EventKind::Empty) {
      // Only self-closing tags are candidates; an origin written as a start and end tag pair is
      // copied.
      const VisualPatch* vp = nullptr;
      if (link && visual) {
        auto it = visuals.find({*link, *visual});
        if (it != visuals.end()) vp = &it->second;
      }
      if (ev.name == "origin") {
        if (joint) {
          if (auto it = joints.find(*joint); it != joints.end()) {
            out += patch_origin(it->second, ev.attrs);
            // Skips the raw append below, which would write the tag a second time.
            continue;
          }
        }
        if (vp) {
          out += patch_origin(vp->origin, ev.attrs);
          continue;
        }
      } else if (ev.name == "cylinder" && in_geometry && vp && vp->length) {
        // The radius stays as the template's text; only the length comes from the model.
        const std::string radius(xml::find_attribute(ev.attrs, "radius").value_or("0.003"));
        out += fmt::format("<cylinder radius=\"{}\" length=\"{}\"/>", radius,
                           format_fixed10(*vp->length));
        continue;
      }
    }
    out.append(ev.raw);
  }
  return out;
}

}  // namespace ovix::korvel
