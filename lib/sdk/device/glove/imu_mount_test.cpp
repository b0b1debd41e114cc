/*
 * Checks the built-in IMU mounting rotations of both glove sides and the rule that picks between a
 * stored value and the built-in one. The first three tests take the built-in document as text, as
 * rotation matrices and as single elements, so layout, numeric quality and element order are
 * pinned separately. The later ones write candidate values into an in-memory parameter store, read
 * them back through `imu_mount_matrix`, and compare the matrix as well as the captured log output.
 * Stores are created inside the tests, so no test depends on what another has written.
 */
#include "sdk/device/glove/imu_mount.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/toml_library.hpp"
#include "core/device_class.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk::glove {
namespace {

// In the order of the finger tables in the built-in document: the layout test builds its expected
// lines by walking this list, so reordering it makes that test fail.
constexpr const char* kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};

// `std::getline` drops the line ends and yields no extra entry after a final one: "a\nb\n" and
// "a\nb" both give two lines. The layout test therefore checks the trailing newline on its own.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Integers convert to double here, but an entry that is not a number gives an empty optional,
// whose dereference is undefined. Pass lists of numbers only.
std::vector<double> numbers_of(const toml::array& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(*v.value<double>());
  return out;
}

TEST(ImuMountDefaults, EachSideIsOneDocumentLaidOutLineByLine) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    const std::string word = side == HandSide::Left ? "left" : "right";
    const std::string_view text = imu_mount_defaults(side);
    ASSERT_TRUE(text.ends_with("\n")) << word;
    const toml::table doc = toml::parse(text);
    std::vector<std::string> expected = {
        fmt::format("# imu_mount {}-hand default extrinsics (IMU mounting constants for the "
                    "EMF-IMU fusion). Source: reference {} glove, calibrated 2026-09-30.",
                    word, word),
        "[imu_mount]",
        fmt::format("meta = '{{\"source\": \"reference {} glove, calibrated 2026-09-30\", "
                    "\"thumb_r_dh_imu\": \"thumb pinch calibration (calibrate_imu_mount "
                    "thumb_pinch)\"}}'",
                    word),
        ""};
    // Each array written back in the shortest form of its values, ", " between them: the text
    // is exactly that form.
    auto array_line = [&](const std::string& table, const std::string& key) {
      // A missing key is recorded as a failure and yields an empty line, so the full comparison
      // still runs. An ASSERT macro would not compile in a lambda that returns a value.
      const toml::array* list = doc.at_path("imu_mount." + table + "." + key).as_array();
      EXPECT_NE(list, nullptr) << word << " " << table << "." << key;
      return list == nullptr ? std::string()
                             : fmt::format("{} = [{}]", key, fmt::join(numbers_of(*list), ", "));
    };
    // Each finger table closes with a blank line; the palm table after the loop ends the document
    // without one.
    for (const char* finger : kFingers) {
      expected.push_back(fmt::format("[imu_mount.{}]", finger));
      expected.push_back(array_line(finger, "r_dh_imu"));
      expected.push_back(array_line(finger, "r_rx_imu"));
      expected.push_back("");
    }
    expected.push_back("[imu_mount.palm]");
    expected.push_back(array_line("palm", "b_palm_planted"));
    EXPECT_EQ(lines_of(text), expected) << word;
    // An absent key gives an empty node view, which tests as false.
    EXPECT_FALSE(doc.at_path("imu_mount.palm.b_palm")) << word;
    EXPECT_FALSE(doc.at_path("imu_mount.palm.b_palm_emf")) << word;
  }
}

TEST(ImuMountDefaults, EveryBuiltInValueIsARotation) {
  // A mistyped digit anywhere in the first twelve places breaks orthonormality beyond 1e-12.
  auto store = SdkParamStore::in_memory("GLOVE-ROT", core::kDeviceClassGlove);
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    // Nothing is stored, so the built-in values serve: one palm matrix and two per finger, eleven
    // for each side.
    std::vector<std::string> suffixes = {"palm.b_palm_planted"};
    for (const char* finger : kFingers) {
      suffixes.push_back(fmt::format("{}.r_dh_imu", finger));
      suffixes.push_back(fmt::format("{}.r_rx_imu", finger));
    }
    for (const auto& suffix : suffixes) {
      const auto m = imu_mount_matrix(*store, side, suffix);
      ASSERT_TRUE(m) << suffix;
      // The product is the identity when the rows have unit length and are mutually perpendicular.
      // A reflection such as diag(1, 1, -1) passes this too, and is told apart by its determinant
      // of -1 in the next check.
      EXPECT_LT((*m * m->transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12)
          << suffix;
      EXPECT_NEAR(m->determinant(), 1.0, 1e-12) << suffix;
    }
  }
}

// Element (0, 1) is the one that shows the storage order: row-major it is number 1 of the list,
// column-major it would be number 3. Elements (0, 0) and (2, 2) are numbers 0 and 8 either way and
// pin the two ends of the list.
TEST(ImuMountDefaults, ValuesAreRowMajorAndPerSide) {
  auto store = SdkParamStore::in_memory("GLOVE-RM", core::kDeviceClassGlove);
  struct Case {
    HandSide side;
    const char* suffix;
    double m00, m01, m22;
  };
  const Case cases[] = {
      {HandSide::Left, "thumb.r_dh_imu", -0.2928049378697419, -0.7371964340071903,
       0.7291557414106081},
      {HandSide::Left, "pinky.r_rx_imu", -0.9992868108621388, -0.037684387469312575,
       -0.044352992860808516},
      {HandSide::Left, "palm.b_palm_planted", -0.999725529662582, 0.023318500152054295,
       -0.07271212092830814},
      {HandSide::Right, "thumb.r_dh_imu", -0.23252999123074608, 0.9088019107032008,
       -0.9135163376979187},
      {HandSide::Right, "ring.r_rx_imu", 0.9981604765263442, -0.05896940751266577,
       -0.050215939999045334},
      {HandSide::Right, "palm.b_palm_planted", 0.9977916470218883, 0.04698739160468985,
       -0.23470600215642745},
  };
  for (const auto& c : cases) {
    const auto m = imu_mount_matrix(*store, c.side, c.suffix);
    ASSERT_TRUE(m) << c.suffix;
    // Exact comparison on purpose: the literals must survive parsing and copying without any
    // rounding.
    EXPECT_EQ((*m)(0, 0), c.m00) << c.suffix;
    EXPECT_EQ((*m)(0, 1), c.m01) << c.suffix;
    EXPECT_EQ((*m)(2, 2), c.m22) << c.suffix;
  }
}

// Entries are stored as TOML floats even when written as 1 or 0, because the parameter type is
// double. Tests that need integer entries push an `int` themselves.
toml::array list_of(std::initializer_list<double> values) {
  toml::array out;
  for (double v : values) out.push_back(v);
  return out;
}

TEST(ImuMountMatrix, AStoredValueServesOnlyWhenItIsNineFiniteNumbers) {
  const std::string user_line = "imu_mount: thumb.r_rx_imu <- user store params/GLOVE-IMU.toml";
  const std::string builtin_line =
      "imu_mount: thumb.r_rx_imu <- built-in left-hand default (glove GLOVE-IMU not "
      "calibrated; run calibrate_imu_mount for best accuracy)";
  toml::array integers;
  for (int v : {1, 0, 0, 0, 1, 0, 0, 0, 1}) integers.push_back(v);
  toml::array mixed = list_of({0, 1, 0, -1, 0, 0, 0, 0});
  mixed.push_back(1);  // an integer among floats
  toml::array with_text = list_of({1, 0, 0, 0, 1, 0, 0, 0});
  // The list has nine entries, so its length is right and only the type of the last one can rule
  // it out.
  with_text.push_back("1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;                         ///< of the value in `values`
    std::optional<Eigen::Matrix3d> expected;  ///< none: the built-in value
  };
  // A table serves as the map from case name to value because the values differ in type: arrays
  // and one string.
  toml::table values;
  values.insert("integers", integers);
  values.insert("mixed", mixed);
  values.insert("eight", list_of({1, 0, 0, 0, 1, 0, 0, 0}));
  values.insert("ten", list_of({1, 0, 0, 0, 1, 0, 0, 0, 1, 0}));
  values.insert("text_entry", with_text);
  values.insert("nan", list_of({1, 0, 0, 0, nan, 0, 0, 0, 1}));
  values.insert("inf", list_of({1, 0, 0, 0, 1, 0, 0, 0, inf}));
  values.insert("text", "1,0,0,0,1,0,0,0,1");
  toml::array nested;
  // Adds the list as a single element: the outer array has length one, and its entry is an array,
  // not a number.
  nested.push_back(integers);
  values.insert("nested", nested);
  // Not symmetric, unlike the identity: a transposed read would swap the 1 at (0, 1) with the -1
  // at (1, 0) and fail.
  Eigen::Matrix3d quarter_turn;
  quarter_turn << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  const Case cases[] = {
      {"integers", Eigen::Matrix3d::Identity()},
      {"mixed", quarter_turn},
      {"eight", std::nullopt},
      {"ten", std::nullopt},
      {"text_entry", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"text", std::nullopt},
      {"nested", std::nullopt},
  };
  // The reference lookup runs before any `LogCapture` of this test exists, so its own log line
  // does not enter the messages compared below.
  auto builtin_store = SdkParamStore::in_memory("GLOVE-IMU", core::kDeviceClassGlove);
  const Eigen::Matrix3d builtin =
      *imu_mount_matrix(*builtin_store, HandSide::Left, "thumb.r_rx_imu");
  for (const auto& c : cases) {
    auto store = SdkParamStore::in_memory("GLOVE-IMU", core::kDeviceClassGlove);
    // The store takes malformed values as well; they are turned down when the matrix is read, not
    // when it is written.
    ASSERT_TRUE(store->set_value("imu_mount.thumb.r_rx_imu", *values.get(c.name))) << c.name;
    test::LogCapture logs;
    const auto m = imu_mount_matrix(*store, HandSide::Left, "thumb.r_rx_imu");
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, c.expected.value_or(builtin)) << c.name;
    // Comparing the whole list also proves that one lookup logs exactly one line.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.expected ? user_line : builtin_line})
        << c.name;
    EXPECT_EQ(logs.lines().at(0).target, kImuMountTarget);
    EXPECT_EQ(logs.lines().at(0).level, base::log::Level::Info);
  }
}

// The suffixes cover keys without a default, tables, a text value, a path below an array and an
// unknown finger. None of them may log, since neither source served.
TEST(ImuMountMatrix, KeysWithoutAMatrixDefaultGiveNoneSilently) {
  auto store = SdkParamStore::in_memory("GLOVE-NONE", core::kDeviceClassGlove);
  test::LogCapture logs;
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    for (const char* suffix : {"palm.b_palm", "palm.b_palm_emf", "meta", "thumb", "palm",
                               "thumb.r_dh_imu.x", "wrist.r_dh_imu", ""}) {
      EXPECT_FALSE(imu_mount_matrix(*store, side, suffix)) << suffix;
    }
  }
  EXPECT_TRUE(logs.messages().empty()) << logs.all();
  // A stored `b_palm` serves although it has no default.
  ASSERT_TRUE(store->set_value("imu_mount.palm.b_palm", list_of({1, 0, 0, 0, 1, 0, 0, 0, 1})));
  EXPECT_EQ(imu_mount_matrix(*store, HandSide::Right, "palm.b_palm"), Eigen::Matrix3d::Identity());
}

}  // namespace
}  // namespace ovix::sdk::glove
