/*
 * Checks how a serial number becomes a model address and how a robot description is accepted or
 * refused, with the built-in rules and compiled-in assets as the main inputs. The rule tests go
 * from serial number to match, the resolution test adds the device's own type and side, and the
 * validation tests feed in small generated robots. Error texts are compared literally, apart from
 * the description reader's own part, so rewording a message fails here. Tests that need other
 * rules build their own list and leave the shared built-in ones untouched.
 */
#include "sdk/storage/model_assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

// Uses the built-in rules and side letters; tests with rules of their own call `evaluate_sn_rules`
// directly.
Result<SnRuleMatch, ModelAssetError> evaluate(std::string_view sn) {
  return evaluate_sn_rules(sn, sn_urdf_rules(), default_side_letters());
}

TEST(EvaluateSnRules, NormalisesAndPicksTheRulesAddress) {
  struct Case {
    std::string sn;
    std::string rule;
    std::string side;
    std::optional<std::string> address;
    bool unmapped;
  };
  // The first row is trimmed and upper-cased to ZH2JA00ABCDEFGHI before matching: J gives left,
  // and the code A00 names a model, so `unmapped` stays false.
  const std::vector<Case> cases = {
      {" zh2jA00abcdefghi ", "hand2", "left", "hand2/hand2_2/body/urdf/left.urdf", false},
      {"ZH2KA01ABCDEFGHI", "hand2", "right", "hand2/hand2_2/body/urdf/right.urdf", false},
      // A code that names no model, and one not listed, fall back to the default address.
      {"ZH2JE16ABCDEFGHI", "hand2", "left", "hand2/hand2_2/body/urdf/left.urdf", true},
      {"ZH2KZZZABCDEFGHI", "hand2", "right", "hand2/hand2_2/body/urdf/right.urdf", true},
      {"ZH1KABCDEFGHIJKL", "hand1", "right", "hand/body/urdf/right.urdf", false},
      {"zg1j123456789012", "glove", "left", "glove/body/urdf/left.urdf", false},
  };
  // The ASSERT ends the test before `got->` could read a result that holds an error; the EXPECTs
  // after it let the other fields still be reported, tagged with the serial number.
  for (const auto& c : cases) {
    auto got = evaluate(c.sn);
    ASSERT_TRUE(got) << c.sn << ": " << got.error().message();
    EXPECT_EQ(got->rule_id, c.rule) << c.sn;
    EXPECT_EQ(got->side, c.side) << c.sn;
    EXPECT_EQ(got->address, c.address) << c.sn;
    EXPECT_EQ(got->unmapped_code, c.unmapped) << c.sn;
  }
  auto hand2 = evaluate(" zh2jA00abcdefghi ");
  EXPECT_EQ(hand2->serial_number, "ZH2JA00ABCDEFGHI");
  EXPECT_EQ(hand2->side_letter, "J");
  EXPECT_EQ(hand2->default_address, "hand2/hand2_2/body/urdf/left.urdf");
  // The glove rule has an address but no default one, which is why a glove with an unmatched
  // serial number resolves without an address further down.
  EXPECT_FALSE(evaluate("ZG1J123456789012")->default_address);
}

TEST(EvaluateSnRules, NoRuleOrTwoRules) {
  // Starts like a hand1 number but is too short. The pattern has to cover the whole serial number,
  // so a matching beginning is not enough.
  auto none = evaluate("ZH1JSHORT");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no SN URDF rule matched serial number ZH1JSHORT");
  EXPECT_EQ(none.error().debug(), "NoMatchingRule(\"ZH1JSHORT\")");

  // The built-in rules are copied so that one can be added. The third is the glove rule, and its
  // copy differs in id alone, so both match the same number: this must be an error, not a win for
  // the first rule.
  std::vector<SnModelRule> rules(sn_urdf_rules().begin(), sn_urdf_rules().end());
  SnModelRule copy = rules[2];
  copy.rule_id = "glove2";
  rules.push_back(copy);
  auto two = evaluate_sn_rules("ZG1J123456789012", rules, default_side_letters());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "multiple SN URDF rules matched serial number ZG1J123456789012");
}

// Q is missing from the letter table, so the letter itself serves as the side and fills both
// placeholders. "xq" becomes XQ, captures Q and gives x/Q/Q.urdf.
TEST(EvaluateSnRules, UnknownLettersAndNoSideCapture) {
  SnModelRule rule;
  rule.rule_id = rule.product = "x";
  rule.pattern = "^X(?P<side>[A-Z])$";
  rule.captures = {"side"};
  rule.address = "x/{side}/{side_code}.urdf";
  std::vector<SnModelRule> rules = {rule};
  auto q = evaluate_sn_rules("xq", rules, default_side_letters());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->side, "Q");
  EXPECT_EQ(q->address, "x/Q/Q.urdf");
  // Without a named `side` group there is nothing to look up, so the side becomes "unknown"; the
  // match itself still succeeds.
  rules[0].pattern = "^X[A-Z]$";
  rules[0].address = "x/{other}.urdf";
  auto no_side = evaluate_sn_rules("XQ", rules, default_side_letters());
  ASSERT_TRUE(no_side);
  EXPECT_EQ(no_side->side, "unknown");
  EXPECT_FALSE(no_side->address);  // a placeholder of another name is left: no address
}

TEST(RenderPathTemplate, PlaceholdersAndLeftoverBraces) {
  const std::vector<std::pair<std::string, std::string>> codes = {{"J", "left"}, {"K", "right"}};
  EXPECT_EQ(render_path_template("left", codes, "a/b.urdf"), "a/b.urdf");
  EXPECT_EQ(render_path_template("right", codes, "{side}/{side_code}/{side}"), "right/K/right");
  // No pair has the side "middle", so "{side_code}" is not replaced and its braces turn the result
  // into none.
  EXPECT_EQ(render_path_template("middle", codes, "{side_code}.urdf"), std::nullopt);
  EXPECT_EQ(render_path_template("left", codes, "{model}.urdf"), std::nullopt);
  // A lone closing brace counts as left over too, even with no placeholder open.
  EXPECT_EQ(render_path_template("left", codes, "a}"), std::nullopt);
}

TEST(ResolveModelForDevice, AgreementDisagreementAndDefaults) {
  auto resolve = [](std::string_view sn, std::uint8_t type, std::string_view side) {
    return resolve_model_for_device(sn, type, side, sn_urdf_rules(), default_side_letters());
  };
  // Type 2 is hand2 and K is right, so number and device agree and the rule match itself comes
  // back.
  auto agree = resolve("ZH2KA00ABCDEFGHI", 2, "right");
  ASSERT_TRUE(agree);
  ASSERT_TRUE(std::holds_alternative<SnRuleMatch>(*agree));

  // Connected as a right hand, but the serial number says left.
  auto disagree = resolve("ZH2JA00ABCDEFGHI", 2, "right");
  ASSERT_TRUE(disagree);
  // The default address follows the side the device reports, right, and not the J in its serial
  // number.
  const auto& d = std::get<DefaultModelResolution>(*disagree);
  EXPECT_EQ(d.rule_id, "hand2-default");
  EXPECT_EQ(d.reason, "SN model rule disagrees with the connected device identity");
  EXPECT_EQ(d.address, "hand2/hand2_2/body/urdf/right.urdf");

  // A glove whose serial number matches nothing: no default address.
  auto glove = resolve("UNKNOWN", 1, "left");
  ASSERT_TRUE(glove);
  const auto& g = std::get<DefaultModelResolution>(*glove);
  EXPECT_EQ(g.reason, "no SN URDF rule matched serial number UNKNOWN");
  EXPECT_FALSE(g.address);

  // The serial number alone would match hand2, yet an unknown type is an error: without a product
  // there is no default to choose.
  auto unknown = resolve("ZH2JA00ABCDEFGHI", 9, "left");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "fallback asset is missing for product device type 9 side left");
}

// For a bad mesh path `message()` puts the mesh first and `debug()` the URDF first, so mixing up
// the two stored fields would show in the texts.
TEST(ModelAssetError, TextsAndDebugForms) {
  struct Case {
    ModelAssetError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {ModelAssetError::ambiguous_rule("S"), "multiple SN URDF rules matched serial number S",
       "AmbiguousRule(\"S\")"},
      {ModelAssetError::no_available_model("glove-default", "S"),
       "no default URDF address is available for rule glove-default and serial number S",
       "NoAvailableModel { rule_id: \"glove-default\", serial_number: \"S\" }"},
      {ModelAssetError::invalid_public_urdf("404"), "public URDF asset is unavailable: 404",
       "InvalidPublicUrdf(\"404\")"},
      {ModelAssetError::invalid_urdf("a.urdf", "bad"), "invalid URDF for a.urdf: bad",
       "InvalidUrdf { path: \"a.urdf\", error: \"bad\" }"},
      {ModelAssetError::invalid_mesh_path("a.urdf", "../m.STL"),
       "invalid URDF mesh path ../m.STL relative to a.urdf",
       "InvalidMeshPath { urdf: \"a.urdf\", mesh: \"../m.STL\" }"},
      {ModelAssetError::missing_fallback("hand1", "left"),
       "fallback asset is missing for product hand1 side left",
       "MissingFallback { product: \"hand1\", side: \"left\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The mesh name goes into the XML attribute unescaped, so callers must pass names without quotes,
// ampersands or angle brackets.
std::string robot_with_mesh(std::string_view mesh) {
  return fmt::format(R"(<robot name="r"><link name="a"><visual><geometry>)"
                     R"(<mesh filename="{}"/></geometry></visual></link></robot>)",
                     mesh);
}

TEST(ValidateUrdf, MeshPathsStayInsideTheAssetTree) {
  // The folder of this path has four components: assets, viz, hand2, urdf. Four ".." remove them
  // all and leave x.STL; a fifth finds nothing to remove and is refused.
  constexpr std::string_view kPath = "assets/viz/hand2/urdf/left.urdf";
  struct Case {
    std::string mesh;
    std::optional<std::string> resolved;  // none: refused
  };
  const std::vector<Case> cases = {
      {"../mesh/left/l_wrist.STL", "assets/viz/hand2/mesh/left/l_wrist.STL"},
      {"./x//y.STL", "assets/viz/hand2/urdf/x/y.STL"},
      // Climbing is allowed while a component is left to remove.
      {"../../../x.STL", "assets/x.STL"},
      {"../../../../x.STL", "x.STL"},
      {"../../../../../x.STL", std::nullopt},
      {"", std::nullopt},
      {"/abs.STL", std::nullopt},
      {"package://hand/x.STL", std::nullopt},
      {"file://x.STL", std::nullopt},
      {"a\\b.STL", std::nullopt},
      {"c:x.STL", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_urdf(kPath, robot_with_mesh(c.mesh));
    if (c.resolved) {
      ASSERT_TRUE(got) << c.mesh << ": " << got.error().message();
      EXPECT_EQ(got->mesh_paths, std::set<std::string>{*c.resolved}) << c.mesh;
    } else {
      ASSERT_FALSE(got) << c.mesh;
      // The error carries the mesh name as the description writes it, not a normalised form.
      EXPECT_EQ(got.error(), ModelAssetError::invalid_mesh_path(std::string(kPath), c.mesh));
    }
  }
  // The link element is never closed, so reading fails before any mesh is looked at. Only the
  // beginning of the text is compared, as the rest comes from the reader.
  auto broken = validate_urdf("x.urdf", "<robot name='r'><link></robot>");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ModelAssetError::Kind::InvalidUrdf);
  EXPECT_TRUE(broken.error().message().starts_with("invalid URDF for x.urdf: "))
      << broken.error().message();
}

TEST(EmbeddedModels, EveryDescriptionValidatesAndItsMeshesAreCompiledIn) {
  const auto paths = embedded_model_asset_paths();
  // No path may be listed twice; the count at the end of the test relies on it.
  EXPECT_EQ(std::set<std::string_view>(paths.begin(), paths.end()).size(), paths.size());
  // A set, so a mesh shared by several descriptions counts once. Two products with two sides each
  // add four description files to the total.
  std::set<std::string> meshes;
  for (std::uint8_t type : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const char* side : {"left", "right"}) {
      auto model = embedded_fallback_model(type, side);
      ASSERT_TRUE(model) << int(type) << side << ": " << model.error().message();
      EXPECT_EQ(model->side, side);
      EXPECT_EQ(model->source, ModelAssetSource::Embedded);
      for (const auto& mesh : model->mesh_paths) {
        EXPECT_TRUE(embedded_model_asset(mesh)) << mesh;
        meshes.insert(mesh);
      }
    }
  }
  // Every compiled-in file is a description or a mesh one of them uses.
  EXPECT_EQ(meshes.size() + 4, paths.size());
  EXPECT_TRUE(meshes.count("assets/viz/hand2/mesh/left/l_index_finger_distal.STL"));
  EXPECT_TRUE(meshes.count("assets/viz/hand2/mesh/right/r_thumb_tip_sensor_frame.STL"));
  EXPECT_TRUE(meshes.count("assets/viz/glove/mesh/base_link_TX.STL"));
  EXPECT_FALSE(embedded_model_asset("assets/viz/hand2/urdf/middle.urdf"));

  // Type 3 is a known product, hand1, but has no compiled-in description, so the error names the
  // product and not the type code.
  auto hand1 = embedded_fallback_model(3, "left");
  ASSERT_FALSE(hand1);
  EXPECT_EQ(hand1.error(), ModelAssetError::missing_fallback("hand1", "left"));
  auto odd_side = embedded_fallback_model(2, "both");
  ASSERT_FALSE(odd_side);
  EXPECT_EQ(odd_side.error(), ModelAssetError::missing_fallback("hand2", "both"));
}

TEST(RepositoryReplies, CommitIds) {
  auto ref =
      commit_from_ref_reply(R"({"ref":"refs/heads/main","object":{"sha":"abc","type":"commit"}})");
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(*ref, "abc");
  // Valid JSON without the commit object is an error as well, not an empty id.
  EXPECT_FALSE(commit_from_ref_reply(R"({"ref":"x"})"));
  EXPECT_FALSE(commit_from_ref_reply("not json"));

  const std::string id(40, 'a');
  EXPECT_EQ(commit_from_atom_feed("<id>tag:x,2008:Grit::Commit/" + id + "</id>"), id);
  EXPECT_EQ(commit_from_atom_feed("Grit::Commit/" + id + "b"), std::nullopt);  // 41 digits
  // With the first digit cut off, 39 remain; a run that is too short is refused just like one that
  // is too long.
  EXPECT_EQ(commit_from_atom_feed("Grit::Commit/" + id.substr(1) + "<"), std::nullopt);
  EXPECT_EQ(commit_from_atom_feed("<feed/>"), std::nullopt);
}

}  // namespace
}  // namespace ovix::sdk
