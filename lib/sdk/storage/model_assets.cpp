/*
 * Picks the robot description for a device by its serial number and validates descriptions and
 * their mesh paths. A serial number is normalised, matched against regex rules and turned into an
 * address by filling placeholders. `resolve_model_for_device` accepts that match if it agrees with
 * the product and side given for the device, else builds a default that carries the reason.
 * `embedded_fallback_model` instead looks up a compiled-in file and passes it through
 * `validate_urdf`. The built-in rules and their patterns are shared, built on first use and
 * constant afterwards.
 */
#include "sdk/storage/model_assets.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "base/crash.hpp"
#include "base/text/debug_text.hpp"
#include "base/text/trim.hpp"
#include "base/text/utf8.hpp"
#include "core/codec/json_text.hpp"
#include "core/documents/documents.hpp"
#include "korvel/urdf/reader.hpp"
#include "sdk/storage/embedded_model_files.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::sdk {

// --- errors ----------------------------------------------------------------------------

ModelAssetError ModelAssetError::no_matching_rule(std::string serial_number) {
  return {Kind::NoMatchingRule, std::move(serial_number)};
}
ModelAssetError ModelAssetError::ambiguous_rule(std::string serial_number) {
  return {Kind::AmbiguousRule, std::move(serial_number)};
}
ModelAssetError ModelAssetError::no_available_model(std::string rule_id,
                                                    std::string serial_number) {
  return {Kind::NoAvailableModel, std::move(rule_id), std::move(serial_number)};
}
ModelAssetError ModelAssetError::invalid_public_urdf(std::string reason) {
  return {Kind::InvalidPublicUrdf, std::move(reason)};
}
ModelAssetError ModelAssetError::invalid_urdf(std::string path, std::string error) {
  return {Kind::InvalidUrdf, std::move(path), std::move(error)};
}
ModelAssetError ModelAssetError::invalid_mesh_path(std::string urdf, std::string mesh) {
  return {Kind::InvalidMeshPath, std::move(urdf), std::move(mesh)};
}
ModelAssetError ModelAssetError::missing_fallback(std::string product, std::string side) {
  return {Kind::MissingFallback, std::move(product), std::move(side)};
}

// What `first_` and `second_` mean depends on the kind, in the order of the factory's arguments.
// For InvalidMeshPath the text names the mesh, `second_`, before the description, `first_`.
std::string ModelAssetError::message() const {
  switch (kind_) {
    case Kind::NoMatchingRule:
      return fmt::format("no SN URDF rule matched serial number {}", first_);
    case Kind::AmbiguousRule:
      return fmt::format("multiple SN URDF rules matched serial number {}", first_);
    case Kind::NoAvailableModel:
      return fmt::format("no default URDF address is available for rule {} and serial number {}",
                         first_, second_);
    case Kind::InvalidPublicUrdf:
      return fmt::format("public URDF asset is unavailable: {}", first_);
    case Kind::InvalidUrdf:
      return fmt::format("invalid URDF for {}: {}", first_, second_);
    case Kind::InvalidMeshPath:
      return fmt::format("invalid URDF mesh path {} relative to {}", second_, first_);
    case Kind::MissingFallback:
      return fmt::format("fallback asset is missing for product {} side {}", first_, second_);
  }
  return {};
}

std::string ModelAssetError::debug() const {
  using base::debug_quoted;
  // Kinds with two values print as a struct with named fields, such as NoAvailableModel { rule_id:
  // "hand2", serial_number: "X" }; kinds with one value print as NoMatchingRule("X").
  auto two = [&](std::string_view name, std::string_view a, std::string_view b) {
    return fmt::format("{} {{ {}: {}, {}: {} }}", name, a, debug_quoted(first_), b,
                       debug_quoted(second_));
  };
  switch (kind_) {
    case Kind::NoMatchingRule:
      return fmt::format("NoMatchingRule({})", debug_quoted(first_));
    case Kind::AmbiguousRule:
      return fmt::format("AmbiguousRule({})", debug_quoted(first_));
    case Kind::NoAvailableModel:
      return two("NoAvailableModel", "rule_id", "serial_number");
    case Kind::InvalidPublicUrdf:
      return fmt::format("InvalidPublicUrdf({})", debug_quoted(first_));
    case Kind::InvalidUrdf:
      return two("InvalidUrdf", "path", "error");
    case Kind::InvalidMeshPath:
      return two("InvalidMeshPath", "urdf", "mesh");
    case Kind::MissingFallback:
      return two("MissingFallback", "product", "side");
  }
  return {};
}

// --- rules -----------------------------------------------------------------------------

namespace {

/// A rule with its pattern compiled.
struct CompiledRule {
  // Points into the rules that were compiled, which must outlive this object and stay where they
  // are.
  const SnModelRule* rule;
  // Held by pointer because an RE2 object can be neither copied nor moved, while the vector has to
  // move its elements.
  std::unique_ptr<RE2> pattern;
};

std::vector<CompiledRule> compile_model_rules(std::span<const SnModelRule> rules) {
  std::vector<CompiledRule> out;
  out.reserve(rules.size());
  for (const SnModelRule& rule : rules) {
    auto re = std::make_unique<RE2>(rule.pattern, RE2::Quiet);
    // A pattern that does not compile ends the program. This holds for rules passed in by a caller
    // as well as for the built-in ones.
    if (!re->ok()) base::crash("build.rs validated SN URDF regex");
    out.push_back({&rule, std::move(re)});
  }
  return out;
}

// The three patterns are anchored at both ends, take 16 characters and start with different
// prefixes, so no serial number matches two of them. A new rule must keep them disjoint, or
// `evaluate_sn_rules` reports the number as ambiguous.
std::vector<SnModelRule> built_in_rules() {
  const std::string hand2 = "hand2/hand2_2/body/urdf/{side}.urdf";
  std::vector<SnModelRule> rules(3);
  rules[0].rule_id = rules[0].product = "hand1";
  rules[0].pattern = "^ZH1(?P<side>[JK])[A-Z0-9]{12}$";
  rules[0].captures = {"side"};
  rules[0].address = "hand/body/urdf/{side}.urdf";
  rules[1].rule_id = rules[1].product = "hand2";
  rules[1].pattern = "^ZH2(?P<side>[JK])(?P<code>[A-Z0-9]{3})[A-Z0-9]{9}$";
  rules[1].captures = {"side"};
  rules[1].code_group = "code";
  // "E16" is listed without an address, so it ends at the default address and is flagged as
  // unmapped, just like a code that is not listed.
  rules[1].side_codes = {{"A00", hand2}, {"A01", hand2}, {"E16", std::nullopt}};
  rules[1].default_address = hand2;
  rules[2].rule_id = rules[2].product = "glove";
  rules[2].pattern = "^ZG1(?P<side>[JK])[A-Z0-9]{12}$";
  rules[2].captures = {"side"};
  rules[2].address = "glove/body/urdf/{side}.urdf";
  return rules;
}

struct BuiltIn {
  // Must stay declared before `compiled`: members are initialised in this order, and the compiled
  // rules point into this vector.
  std::vector<SnModelRule> rules = built_in_rules();
  std::vector<CompiledRule> compiled = compile_model_rules(rules);
};

const BuiltIn& built_in() {
  static const BuiltIn value;
  return value;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again and cannot loop forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A brace still present means a placeholder that nothing filled; such a text gives none instead of
// a broken address.
std::optional<std::string> without_braces(std::string text) {
  if (text.find_first_of("{}") != std::string::npos) return std::nullopt;
  return text;
}

// The patterns accept upper case alone, so " zh1j..." becomes "ZH1J..." before matching. Just
// ASCII letters change, independent of the locale.
std::string normalize_sn(std::string_view sn) {
  std::string out(base::trim_ascii_whitespace(sn));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Passing this same span to `evaluate_sn_rules` lets it reuse the compiled patterns.
std::span<const SnModelRule> sn_urdf_rules() { return built_in().rules; }

const SideLetterTable& default_side_letters() {
  static const SideLetterTable table = {{"J", "left"}, {"K", "right"}};
  return table;
}

// The pairs run from letter to side, so the side is looked up in reverse: with the default table,
// "left" fills {side} with "left" and {side_code} with "J". A side missing from the table leaves
// {side_code} in place, and a template that uses it gives none.
std::optional<std::string> render_path_template(
    std::string_view side, std::span<const std::pair<std::string, std::string>> side_codes,
    std::string_view template_text) {
  std::string out(template_text);
  replace_all(out, "{side}", side);
  for (const auto& [code, code_side] : side_codes) {
    if (code_side == side) {
      replace_all(out, "{side_code}", code);
      break;
    }
  }
  return without_braces(std::move(out));
}

Result<SnRuleMatch, ModelAssetError> evaluate_sn_rules(std::string_view serial_number,
                                                       std::span<const SnModelRule> rules,
                                                       const SideLetterTable& side_letters) {
  const std::string sn = normalize_sn(serial_number);
  std::vector<CompiledRule> own;
  const std::vector<CompiledRule>* compiled = &built_in().compiled;
  // The built-in rules are recognised by address and length, not by content. An equal copy gives
  // the same result but is compiled again on each call.
  if (rules.data() != built_in().rules.data() || rules.size() != built_in().rules.size()) {
    own = compile_model_rules(rules);
    compiled = &own;
  }

  const CompiledRule* found = nullptr;
  std::vector<re2::StringPiece> groups;
  for (const CompiledRule& candidate : *compiled) {
    // One slot more than there are groups, since slot 0 holds the whole match. The pieces point
    // into `sn`, which therefore has to live until the captures are read.
    std::vector<re2::StringPiece> g(
        static_cast<std::size_t>(candidate.pattern->NumberOfCapturingGroups()) + 1);
    if (!candidate.pattern->Match(sn, 0, sn.size(), RE2::UNANCHORED, g.data(),
                                  static_cast<int>(g.size()))) {
      continue;
    }
    // The loop runs on after a first match just to find a second; rule order does not decide
    // between them.
    if (found != nullptr) return fail(ModelAssetError::ambiguous_rule(sn));
    found = &candidate;
    groups = std::move(g);
  }
  if (found == nullptr) return fail(ModelAssetError::no_matching_rule(sn));

  const auto& names = found->pattern->NamedCapturingGroups();
  auto capture = [&](const std::string& name) -> std::optional<std::string> {
    auto it = names.find(name);
    // RE2 gives a group that took no part in the match a null data pointer, which differs from a
    // group that matched an empty text.
    if (it == names.end() || groups[static_cast<std::size_t>(it->second)].data() == nullptr) {
      return std::nullopt;
    }
    return std::string(groups[static_cast<std::size_t>(it->second)]);
  };

  const SnModelRule& rule = *found->rule;
  SnRuleMatch match;
  match.rule_id = rule.rule_id;
  match.product = rule.product;
  match.serial_number = sn;
  if (auto letter = capture("side")) {
    match.side_letter = *letter;
    // A letter that is not in the table stays as the side itself; without a "side" capture the
    // side is "unknown".
    match.side = *letter;
    for (const auto& [l, name] : side_letters) {
      if (l == *letter) {
        match.side = name;
        break;
      }
    }
  } else {
    match.side = "unknown";
  }

  // A fixed address wins over the code table. For "ZH2JA00" and nine more characters there is
  // none, so code "A00" selects the hand2 template, and side "left" turns it into
  // "hand2/hand2_2/body/urdf/left.urdf".
  std::optional<std::string> primary = rule.address;
  if (!primary && rule.code_group) {
    const std::optional<std::string> code = capture(*rule.code_group);
    const std::optional<std::string>* mapped = nullptr;
    for (const auto& [c, address] : rule.side_codes) {
      if (code && c == *code) {
        mapped = &address;
        break;
      }
    }
    // A code that is not listed and one listed without an address take the same way out: the flag
    // is set and the default address, if the rule has one, is used.
    if (mapped != nullptr && mapped->has_value()) {
      primary = **mapped;
    } else {
      match.unmapped_code = true;
      primary = rule.default_address;
    }
  }
  auto substitute = [&](const std::string& text) -> std::optional<std::string> {
    std::string out = text;
    // Has to come before the captures: the group is also named "side" and holds the letter, so the
    // loop below would otherwise put "J" where "left" belongs.
    replace_all(out, "{side}", match.side);
    replace_all(out, "{side_code}", match.side_letter);
    for (const auto& name : rule.captures) {
      if (auto value = capture(name)) replace_all(out, "{" + name + "}", *value);
    }
    return without_braces(std::move(out));
  };
  if (primary) match.address = substitute(*primary);
  if (rule.default_address) match.default_address = substitute(*rule.default_address);
  return match;
}

std::optional<std::string_view> product_for_device_type(std::uint8_t device_type) {
  switch (device_type) {
    case 1:
      return "glove";
    case 2:
      return "hand2";
    case 3:
      return "hand1";
    default:
      return std::nullopt;
  }
}

// Fails for an unknown device type and for nothing else. A serial number that matches no rule,
// several rules, or a rule for another product or side leads to a default resolution with the
// reason in it.
Result<ModelResolution, ModelAssetError> resolve_model_for_device(
    std::string_view serial_number, std::uint8_t device_type, std::string_view device_side,
    std::span<const SnModelRule> rules, const SideLetterTable& side_letters) {
  const auto product = product_for_device_type(device_type);
  if (!product) {
    return fail(ModelAssetError::missing_fallback(fmt::format("device type {}", device_type),
                                                  std::string(device_side)));
  }
  auto match = evaluate_sn_rules(serial_number, rules, side_letters);
  std::string reason;
  if (match) {
    if (match->product == *product && match->side == device_side) return ModelResolution(*match);
    reason = "SN model rule disagrees with the connected device identity";
  } else {
    reason = match.error().message();
  }
  DefaultModelResolution fallback;
  fallback.rule_id = fmt::format("{}-default", *product);
  fallback.product = std::string(*product);
  fallback.serial_number = normalize_sn(serial_number);
  fallback.side = std::string(device_side);
  fallback.reason = std::move(reason);
  // A set, so rules of one product that share a default address count as one candidate. With two
  // different ones the choice would be arbitrary, and with none, as for "hand1" in the built-in
  // rules, there is nothing to render; both leave the address unset.
  std::set<std::string> candidates;
  for (const SnModelRule& rule : rules) {
    if (rule.product == *product && rule.default_address) candidates.insert(*rule.default_address);
  }
  if (candidates.size() == 1) {
    fallback.address = render_path_template(device_side, side_letters, *candidates.begin());
  }
  return ModelResolution(std::move(fallback));
}

// --- descriptions ----------------------------------------------------------------------

Result<ValidatedModelAsset, ModelAssetError> validate_urdf(std::string_view urdf_path,
                                                           std::string_view urdf_text) {
  auto robot = korvel::urdf::parse_urdf(urdf_text);
  if (!robot) {
    return fail(ModelAssetError::invalid_urdf(std::string(urdf_path), std::move(robot.error())));
  }
  const std::size_t slash = urdf_path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : urdf_path.substr(0, slash);
  ValidatedModelAsset asset;
  asset.urdf_path = std::string(urdf_path);
  asset.urdf_text = std::string(urdf_text);
  auto check = [&](const korvel::urdf::Shape& shape) -> Result<void, ModelAssetError> {
    if (shape.geometry.kind != korvel::urdf::GeometryKind::Mesh) return {};
    const std::string& mesh = shape.geometry.filename;
    auto invalid = [&] {
      return fail(ModelAssetError::invalid_mesh_path(std::string(urdf_path), mesh));
    };
    // Mesh names must be relative with forward slashes. Refusing colons and backslashes also rules
    // out drive letters and URL schemes.
    if (mesh.empty() || mesh.starts_with('/') || mesh.starts_with("package://") ||
        mesh.starts_with("file://") || mesh.find_first_of("\\:") != std::string::npos) {
      return invalid();
    }
    // From "assets/viz/hand2/urdf", the mesh "../meshes/a.stl" becomes
    // "assets/viz/hand2/meshes/a.stl". With no folder the joined text starts with "/", and the
    // empty first part is skipped.
    const std::string joined = fmt::format("{}/{}", dir, mesh);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
      std::size_t end = joined.find('/', start);
      if (end == std::string::npos) end = joined.size();
      const std::string_view part = std::string_view(joined).substr(start, end - start);
      if (part == "..") {
        // A ".." with nothing left to remove would climb above the root of the asset paths.
        if (parts.empty()) return invalid();
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    std::string normalized;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) normalized += '/';
      normalized += parts[i];
    }
    // Keyed by the name as written in the description, so two spellings of one file get separate
    // references to the same normalised path.
    asset.mesh_references[mesh] = normalized;
    asset.mesh_paths.insert(std::move(normalized));
    return {};
  };
  for (const auto& link : robot->links) {
    for (const auto& shape : link.visuals) {
      if (auto ok = check(shape); !ok) return fail(std::move(ok.error()));
    }
    for (const auto& shape : link.collisions) {
      if (auto ok = check(shape); !ok) return fail(std::move(ok.error()));
    }
  }
  return asset;
}

// A linear scan for the exact path, without normalising it. The span refers to the compiled-in
// bytes and copies nothing.
std::optional<std::span<const std::uint8_t>> embedded_model_asset(std::string_view path) {
  for (std::size_t i = 0; i < internal::kEmbeddedModelFileCount; ++i) {
    const auto& file = internal::kEmbeddedModelFiles[i];
    if (file.path == path) return std::span<const std::uint8_t>(file.data, file.size);
  }
  return std::nullopt;
}

std::vector<std::string_view> embedded_model_asset_paths() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < internal::kEmbeddedModelFileCount; ++i) {
    out.push_back(internal::kEmbeddedModelFiles[i].path);
  }
  return out;
}

Result<ValidatedModelAsset, ModelAssetError> embedded_fallback_model(std::uint8_t device_type,
                                                                     std::string_view side) {
  const auto product = product_for_device_type(device_type);
  const std::string product_text =
      product ? std::string(*product) : fmt::format("device type {}", device_type);
  auto missing = [&] {
    return fail(ModelAssetError::missing_fallback(product_text, std::string(side)));
  };
  // "hand1" is a known product but has no embedded fallback, so device type 3 ends here along with
  // unknown types and sides other than "left" and "right".
  if (!product || (*product != "hand2" && *product != "glove") ||
      (side != "left" && side != "right")) {
    return missing();
  }
  const std::string path = fmt::format("assets/viz/{}/urdf/{}.urdf", *product, side);
  const auto bytes = embedded_model_asset(path);
  if (!bytes) return missing();
  // Checked before the bytes are viewed as text, so the parser and the stored description get
  // valid UTF-8.
  if (!base::is_valid_utf8(*bytes)) {
    return fail(ModelAssetError::invalid_urdf(path, "invalid utf-8"));
  }
  auto asset = validate_urdf(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!asset) return fail(std::move(asset.error()));
  asset->side = std::string(side);
  asset->source = ModelAssetSource::Embedded;
  return asset;
}

// --- repository replies ----------------------------------------------------------------

Result<std::string, std::string> commit_from_ref_reply(std::string_view reply) {
  auto ref = core::codec::from_json_text<core::documents::Ref>(reply);
  if (!ref) return fail(ref.error().text());
  return std::move(ref->object.sha);
}

// Looks at the first marker in the feed and no further. The hex run after it must be exactly 40
// digits long; a shorter or longer one gives none, even if a later entry would qualify.
std::optional<std::string> commit_from_atom_feed(std::string_view feed) {
  constexpr std::string_view kMarker = "Grit::Commit/";
  const std::size_t at = feed.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = leading_hex_run(feed.substr(at + kMarker.size()));
  if (digits.size() != 40) return std::nullopt;
  return std::string(digits);
}

}  // namespace ovix::sdk
