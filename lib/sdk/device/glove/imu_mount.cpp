/*
 * Supplies the IMU mounting matrices of a glove, from the parameter store where a usable one is
 * stored and otherwise from TOML text built into the program. Both sources are asked for the same
 * dotted key and pass the same check, so a matrix from either has the same row-major layout. The
 * built-in texts are parsed on first use and kept for the life of the program. The choice is made
 * for each matrix on its own, so one glove may mix stored and built-in values.
 */
#include "sdk/device/glove/imu_mount.hpp"

#include <cmath>
#include <string>

#include "base/log/log.hpp"
#include "core/codec/toml_library.hpp"

namespace ovix::sdk::glove {
namespace {

// clang-format off
constexpr std::string_view kLeftDefaults = R"toml(# imu_mount left-hand default extrinsics (IMU mounting constants for the EMF-IMU fusion). Source: reference left glove, calibrated 2026-09-30.
[imu_mount]
meta = '{"source": "reference left glove, calibrated 2026-09-30", "thumb_r_dh_imu": "thumb pinch calibration (calibrate_imu_mount thumb_pinch)"}'

[imu_mount.thumb]
r_dh_imu = [-0.2928049378697419, -0.7371964340071903, 0.6089389838449982, 0.765821152694487, -0.5621323183770169, -0.31229027958258226, 0.5725235632223217, 0.3748982186182838, 0.7291557414106081]
r_rx_imu = [-0.9913231514405149, 0.13095110993440523, -0.011411232404702348, 0.015618609689127955, 0.20354176748818087, 0.9789416774860321, 0.13051616164071592, 0.970269321216916, -0.20382094067057954]

[imu_mount.index]
r_dh_imu = [-0.2282972398381509, -0.9567570714135527, 0.1802672365751583, -0.4230017296344014, -0.06929335071230497, -0.9034754940082029, 0.8768978885871415, -0.28251431441118835, -0.3888904153411211]
r_rx_imu = [-0.9994436281163651, 0.024045852990186606, 0.023113441361494846, 0.02342070682747708, 0.012576109611181663, 0.9996465935313086, 0.023746677858141052, 0.999631751406998, -0.013132283490688276]

[imu_mount.middle]
r_dh_imu = [-0.08747593079713345, -0.9759886527584622, 0.19948461398788925, -0.6327282719531605, -0.10023439677056191, -0.7678593618464316, 0.7694172440245556, -0.19338876748860992, -0.6087675165503609]
r_rx_imu = [-0.999430685255837, 0.02593351201552703, 0.021581434697203326, 0.021562226672182626, -0.0010201078644500872, 0.999766987733083, 0.025949484580363738, 0.9996631494330902, 0.0004603428375176688]

[imu_mount.ring]
r_dh_imu = [0.06922473783058093, -0.8924567677779397, 0.44579014493328595, 0.08354858726706492, -0.44010573567497235, -0.8940506557190533, 0.9940963581252901, 0.09913555907616657, 0.04409729797494297]
r_rx_imu = [-0.9993806639813937, -0.03185035320277117, 0.014961399031098093, 0.015188819542924597, -0.006910337718997017, 0.9998607638033918, -0.03174253016067698, 0.9994687600087698, 0.007389827165122265]

[imu_mount.pinky]
r_dh_imu = [-0.15136773423683939, -0.9165039857847255, 0.3702813161269647, 0.248819458506241, -0.3978635635912769, -0.8830591496808756, 0.9566486743317353, -0.041533466110614536, 0.28826773161797326]
r_rx_imu = [-0.9992868108621388, -0.037684387469312575, 0.0023992869857201587, 0.0007237983286906557, 0.04441194287272476, 0.9990130406787738, -0.03775375150838026, 0.9983022920294898, -0.044352992860808516]

[imu_mount.palm]
b_palm_planted = [-0.999725529662582, 0.023318500152054295, -0.002261170389375518, -0.0005590254839224411, 0.07274512294257951, 0.997350407118069, 0.023421204738003364, 0.9970779280671734, -0.07271212092830814]
)toml";

// The toml delimiter is needed: the meta line contains a closing parenthesis followed by a quote,
// which would end a raw string without one. Table and key names must match the suffixes passed to
// imu_mount_matrix, and each matrix must keep nine numbers, or the fallback finds nothing. The
// same holds for the left-hand text.
constexpr std::string_view kRightDefaults = R"toml(# imu_mount right-hand default extrinsics (IMU mounting constants for the EMF-IMU fusion). Source: reference right glove, calibrated 2026-09-30.
[imu_mount]
meta = '{"source": "reference right glove, calibrated 2026-09-30", "thumb_r_dh_imu": "thumb pinch calibration (calibrate_imu_mount thumb_pinch)"}'

[imu_mount.thumb]
r_dh_imu = [-0.23252999123074608, 0.9088019107032008, -0.34642299329063064, 0.9239032631701236, 0.31768498520555755, 0.2132580842044249, 0.3038627378962844, -0.2704724334884349, -0.9135163376979187]
r_rx_imu = [0.9993475995547881, 0.026971183206981324, 0.024019378436977507, 0.028578717361252278, -0.18391451421837268, -0.9825266960107527, -0.022082395206792033, 0.9825721381843858, -0.1845653301291862]

[imu_mount.index]
r_dh_imu = [0.05333879264575687, 0.8915112563839627, -0.44984736626969535, -0.24228268932455366, 0.4485817000122564, 0.8602752797028261, 0.9687383917512276, 0.06310418492304976, 0.239924551041453]
r_rx_imu = [0.9995542488605563, 0.014973782446606673, -0.02582807433881453, -0.02469497033008318, -0.07146939504298416, -0.9971370437470404, -0.016776830010640967, 0.9973303923030882, -0.07106776036546025]

[imu_mount.middle]
r_dh_imu = [0.18068680385256963, 0.9062702310304592, -0.3821342005912857, -0.3153468606696486, 0.42139847598171326, 0.850282119008795, 0.9316161421848272, -0.03312993794572167, 0.36193061604729215]
r_rx_imu = [0.997236652178689, -0.05607904329466183, 0.04872576787077308, 0.041765295073542076, -0.11921678732733201, -0.9919894242111506, 0.06143874737379469, 0.9912832584698005, -0.11654519208716393]

[imu_mount.ring]
r_dh_imu = [0.15790412701454748, 0.8322749201056406, -0.5313988558840932, 0.19590619567461467, 0.5010486784271854, 0.8429537260981, 0.9678259394994914, -0.23721020047527597, -0.08393015919445246]
r_rx_imu = [0.9981604765263442, -0.05896940751266577, 0.014080911842166643, 0.011076874465129977, -0.05096288414501604, -0.998639117645461, 0.05960676096539269, 0.9969580700396714, -0.050215939999045334]

[imu_mount.pinky]
r_dh_imu = [0.030331664301759702, 0.993908892632934, -0.10594858793707623, 0.514713598487103, 0.07533173057514235, 0.8540462762058105, 0.8568254791222906, -0.08043782389976235, -0.5092934859323532]
r_rx_imu = [0.9910974316791469, -0.1331383715366194, -0.00023440046287884035, 0.010173780879192715, 0.0774899937866503, -0.9969412194535686, 0.1327492941661916, 0.9880634973965601, 0.07815465444140833]

[imu_mount.palm]
b_palm_planted = [0.9977916470218883, 0.04698739160468985, -0.046946929223705525, -0.034529497927808156, -0.23685150492374302, -0.9709320668245598, -0.0567410160836197, 0.9704089599985902, -0.23470600215642745]
)toml";

// clang-format on

// Nine finite numbers, row-major; anything else is no matrix.
std::optional<Eigen::Matrix3d> matrix_of(const toml::node* node) {
  // Takes a null node too, so that the result of a failed lookup can be passed straight in.
  const toml::array* list = node != nullptr ? node->as_array() : nullptr;
  if (list == nullptr || list->size() != 9) return std::nullopt;
  Eigen::Matrix3d m;
  for (std::size_t i = 0; i < 9; ++i) {
    const toml::node& entry = *list->get(i);
    double value = 0;
    if (const auto* f = entry.as_floating_point()) {
      value = f->get();
    } else if (const auto* n = entry.as_integer()) {
      // TOML reads 1 as an integer and 1.0 as a float; both are taken, so a matrix may be written
      // with plain 1 and 0 entries.
      value = static_cast<double>(n->get());
    } else {
      return std::nullopt;
    }
    // TOML can spell inf and nan; one such entry rejects the whole matrix.
    if (!std::isfinite(value)) return std::nullopt;
    // Entry 5, for example, goes to row 5 / 3 = 1 and column 5 % 3 = 2.
    m(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = value;
  }
  return m;
}

// The parsed built-in document of a side, read once.
const toml::table& defaults_table(HandSide side) {
  // The first call parses both texts, whichever side it asks for. Static locals are initialized
  // once even when several threads arrive together, and the returned reference stays valid until
  // the program ends.
  static const toml::table left = toml::parse(kLeftDefaults);
  static const toml::table right = toml::parse(kRightDefaults);
  return side == HandSide::Left ? left : right;
}

// The node found by walking the tables by the key's dotted names; no quoting rules apply.
const toml::node* find_dotted(const toml::table& root, std::string_view key) {
  // Borrows the nodes of root, so the result must not outlive it. For imu_mount.thumb.r_dh_imu the
  // walk enters imu_mount, then thumb, and returns the array.
  const toml::table* table = &root;
  const toml::node* node = nullptr;
  while (true) {
    const std::size_t dot = key.find('.');
    // For the last name find gives npos and substr takes the whole rest, so it needs no case of
    // its own.
    node = table->get(key.substr(0, dot));
    if (node == nullptr || dot == std::string_view::npos) return node;
    // A plain value where a further table is needed ends the walk with null.
    table = node->as_table();
    if (table == nullptr) return nullptr;
    key.remove_prefix(dot + 1);
  }
}

}  // namespace

// Returns the TOML text itself, comments included; the view points at a string literal and so
// stays valid.
std::string_view imu_mount_defaults(HandSide side) noexcept {
  return side == HandSide::Left ? kLeftDefaults : kRightDefaults;
}

// The key holds no side: a stored matrix is used whichever side is passed, and side only picks the
// built-in text and the log wording. The suffix thumb.r_dh_imu becomes the key
// imu_mount.thumb.r_dh_imu.
std::optional<Eigen::Matrix3d> imu_mount_matrix(const SdkParamStore& store, HandSide side,
                                                std::string_view suffix) {
  const std::string key = "imu_mount." + std::string(suffix);
  // Held in a local so that the node stays alive while matrix_of reads it.
  const TomlNodePtr stored = store.lookup(key);
  // A missing value and a malformed one, such as a list of eight numbers, both fall through to the
  // built-in matrix.
  if (auto m = matrix_of(stored.get())) {
    OVIX_LOG_INFO(kImuMountTarget, "imu_mount: {} <- user store params/{}.toml", suffix,
                  store.device_sn());
    return m;
  }
  if (auto m = matrix_of(find_dotted(defaults_table(side), key))) {
    OVIX_LOG_INFO(kImuMountTarget,
                  "imu_mount: {} <- built-in {}-hand default (glove {} not calibrated; run "
                  "calibrate_imu_mount for best accuracy)",
                  suffix, side == HandSide::Left ? "left" : "right", store.device_sn());
    return m;
  }
  // Reached when the built-in text has no such key either, as with palm.r_dh_imu; the caller must
  // handle the empty result.
  return std::nullopt;
}

}  // namespace ovix::sdk::glove
