/*
 * Checks model loading from raw archive bytes up to whole directories, comparing error texts as
 * well as values. Helpers build a valid parameter set and a small network, publish them as a
 * complete model directory, and the tests then damage one aspect at a time, so a refusal has a
 * single cause. Tests that need arrays written by NumPy first require their fixture files and
 * compare against known values or reference outputs. The directory tests tell three outcomes
 * apart: a model, a successful result without a model, and an error.
 */
#include "tactile_calibrator/loader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/log/log.hpp"
#include "support/allocation_count.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/npy.hpp"
#include "tactile_calibrator/formats/npz.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"
#include "tactile_calibrator/test_support.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;
using test::numpy_fixture_dir;
using test::read_file;
using test::write_file;

// Starts from the defaults, so the user scale stays 1, and replaces the arrays with values that
// differ by position, which lets a round trip expose swapped or shifted elements. Thresholds run
// from 2.0 to 2.743 and are finite, unlike the infinite defaults.
ContactParams sample_params() {
  ContactParams p = default_contact_params();
  for (std::size_t i = 0; i < kTactilePixels; ++i) {
    p.z_threshold[i] = 2.0f + static_cast<float>(i) / 1000.0f;
    // Odd indices are alive: 372 of the 744 taxels, the count that the status test expects.
    p.valid_mask[i] = i % 2;
    p.bias_offset[i] = 0.01f * static_cast<float>(i % 5);
  }
  for (std::size_t j = 0; j < kStateDim; ++j) {
    p.state_mean[j] = 0.1 * static_cast<double>(j);
    p.state_std[j] = 1.0 + 0.01 * static_cast<double>(j);
  }
  return p;
}

// A network file with small deterministic weights.
Bytes sample_weights() {
  // The remainder lies in 0 to 10, so weights stay within -0.005 and 0.005. Adding the tensor
  // index p shifts the pattern from one tensor to the next.
  return safetensors::serialize(test::network_tensors([](std::size_t p, std::size_t i) {
    return 0.001f * static_cast<float>((i * 7 + p) % 11) - 0.005f;
  }));
}

// The assertion inside this void helper returns only from the helper: after a failed publication
// the calling test is marked failed but keeps running.
void publish(const fs::path& dir, const ContactParams& p = sample_params()) {
  ASSERT_TRUE(publish_contact_model(dir, sample_weights(), encode_contact_params(p), {}));
}

// Exact comparison is right even for floating point, because the arrays are stored in their own
// width and never converted. The user scale 1 lies inside the clamp range and comes back
// unchanged.
TEST(ReadContactParams, OurArchiveRoundTrips) {
  const ContactParams p = sample_params();
  auto back = read_contact_params(encode_contact_params(p));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->z_threshold, p.z_threshold);
  EXPECT_EQ(back->valid_mask, p.valid_mask);
  EXPECT_EQ(back->state_mean, p.state_mean);
  EXPECT_EQ(back->state_std, p.state_std);
  EXPECT_EQ(back->bias_offset, p.bias_offset);
  EXPECT_EQ(back->thr_scale_user, 1.0f);
}

// An out-of-range scale is pulled to the nearest limit, 5.0 to 2.0 and 0.1 to 0.3, while NaN has
// no nearest limit and is an error.
TEST(ReadContactParams, UserScaleIsClampedAndMustBeFinite) {
  struct Case {
    float scale;
    float expected;  // NaN: refused
  };
  const Case cases[] = {{5.0f, 2.0f},
                        {0.1f, 0.3f},
                        {1.5f, 1.5f},
                        {std::numeric_limits<float>::quiet_NaN(), std::nanf("")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    ContactParams p = sample_params();
    p.thr_scale_user = c.scale;
    auto back = read_contact_params(encode_contact_params(p));
    // NaN compares unequal even to itself, so the marker for a refused case has to be tested with
    // isnan.
    if (std::isnan(c.expected)) {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().to_string(),
                "model parse: npz field thr_scale_user: non-finite scalar nan");
    } else {
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(back->thr_scale_user, c.expected);
    }
  }
}

// Damages one element per pass, at a different position in each array, so that a check of only the
// first element would not be enough. Thresholds are left out because infinite ones are legal: the
// status test loads a model made of them.
TEST(ReadContactParams, NonFiniteNormalisationOrBiasIsRefused) {
  for (const char* field : {"state_mean", "state_std", "bias_offset"}) {
    SCOPED_TRACE(field);
    ContactParams p = sample_params();
    const std::string f = field;
    if (f == "state_mean") p.state_mean[3] = std::nan("");
    if (f == "state_std") p.state_std[0] = std::numeric_limits<double>::infinity();
    if (f == "bias_offset") p.bias_offset[700] = std::nanf("");
    auto back = read_contact_params(encode_contact_params(p));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().to_string(), "model parse: npz field " + f + ": non-finite value");
  }
}

// A small archive can claim or inflate to a huge size. The test demands both the right error and
// little memory use, which shows that the sizes were compared before a large buffer was allocated.
TEST(ReadContactParams, ArchiveAndMemberSizesAreCheckedBeforeTheDataAreInflated) {
  const ContactParams p = sample_params();
  const auto shape = [](std::size_t n) { return std::vector<std::uint64_t>{n}; };
  // z_threshold declares shape (744,) but its member is padded with zeros to the 64 MiB that
  // a member may hold, and deflated to about 65 KB.
  Bytes padded = npy::write_f32(p.z_threshold, shape(kTactilePixels));
  // The data take 4 bytes for each of 744 values, 2976 in total, so the rest of the array file is
  // its header. This has to be measured before the resize below, which appends the zero padding.
  const std::size_t header = padded.size() - 4 * kTactilePixels;
  padded.resize(npz::kMaxMemberBytes);
  // Only four members are packed; the damaged z_threshold is the one reported in the cases that
  // use this helper.
  const auto archive = [&](Bytes z_threshold, bool deflate) {
    return test::zip_archive({
        {"z_threshold.npy", std::move(z_threshold), deflate},
        {"valid_mask.npy", npy::write_u8(p.valid_mask, shape(kTactilePixels))},
        {"state_mean.npy", npy::write_f64(p.state_mean, shape(kStateDim))},
        {"state_std.npy", npy::write_f64(p.state_std, shape(kStateDim))},
    });
  };
  test::ZipArchive four_gib = archive(npy::write_f32(p.z_threshold, shape(kTactilePixels)), false);
  // In the ZIP format the uncompressed size sits 22 bytes into a local header and 24 bytes into a
  // central one. Both copies are patched so that they agree, and 0xFFFFFFFF means that the real
  // size is in a ZIP64 record, which this archive does not have.
  test::put_le(four_gib.bytes, four_gib.local[0] + 22, 0xFFFFFFFF, 4);
  test::put_le(four_gib.bytes, four_gib.central[0] + 24, 0xFFFFFFFF, 4);
  struct Case {
    const char* name;
    Bytes npz;
    std::string error;
  };
  // The first expected count is the member limit minus the header length, since the padding counts
  // as array data. Building this table moves the padded buffer out, so it cannot be used
  // afterwards.
  const Case cases[] = {
      {"padded z_threshold", archive(std::move(padded), true).bytes,
       fmt::format("model parse: npz field z_threshold: open: member z_threshold.npy holds {} "
                   "data bytes, its npy header's dtype '<f4' and shape 744 need 2976",
                   npz::kMaxMemberBytes - header)},
      {"headers declaring 4 GiB", std::move(four_gib.bytes),
       "model parse: open NPZ: archive is inconsistent: member z_threshold.npy (central header): "
       "a size of 0xFFFFFFFF without its ZIP64 record"},
      {"empty", {}, "model parse: open NPZ: not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The difference of the counter covers just the parse. It is taken before the assertions,
    // whose strings would add allocations of their own.
    const std::size_t before = t_allocated_bytes;
    auto params = read_contact_params(c.npz);
    const std::size_t allocated = t_allocated_bytes - before;
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().to_string(), c.error);
    // The limit is 1 MiB, far below the 64 MiB that inflating the padded member would take.
    EXPECT_LT(allocated, 1u << 20);
  }
}

// The list is searched in order: with gone.npz and other.npz both absent, the message names
// gone.npz. A directory bearing the right name does not count as a fixture, nor does a file under
// a root that does not exist.
TEST(NumpyFixtureGate, NamesTheFirstAbsentFile) {
  ovix::test::TempDir tmp;
  write_file(tmp / "here.npz", "x");
  fs::create_directory(tmp / "dir.npz");
  const std::string_view present[] = {"here.npz"};
  EXPECT_EQ(test::missing_numpy_fixture(tmp.path(), present), std::nullopt);
  const std::string_view absent[] = {"here.npz", "gone.npz", "other.npz"};
  EXPECT_EQ(test::missing_numpy_fixture(tmp.path(), absent),
            "NumPy fixture " + (tmp / "gone.npz").string() +
                " is absent: the ctest fixture tactile_numpy_fixtures writes it when the system "
                "python3 has numpy");
  const std::string_view directory[] = {"dir.npz"};
  EXPECT_NE(test::missing_numpy_fixture(tmp.path(), directory), std::nullopt);
  EXPECT_NE(test::missing_numpy_fixture(tmp / "none", present), std::nullopt);
}

// Covers arrays encoded by NumPy itself, including layouts that the project's own encoder does not
// produce: compressed, Fortran-ordered, big-endian, and with other element types. Nothing is
// converted on reading: a state_mean of 4-byte floats is refused where 8-byte ones are expected.
TEST(ReadContactParams, NumpyFixtures) {
  struct Case {
    const char* file;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"good.npz", ""},
      {"good_compressed.npz", ""},
      {"minimal.npz", ""},
      {"z743.npz",
       "contract violation: npz field z_threshold shape has 743 elements, expected 744"},
      {"fortran.npz",
       "model parse: npz field z_threshold: open: Fortran-ordered arrays are not supported"},
      {"big_endian.npz",
       "model parse: npz field z_threshold: as f32: array dtype '>f4' is not '<f4'"},
      {"mean_f32.npz", "model parse: npz field state_mean: as f64: array dtype '<f4' is not '<f8'"},
      {"mask_i64.npz", "model parse: npz field valid_mask: as u8: array dtype '<i8' is not '|u1'"},
      {"no_mask.npz", "model parse: npz field valid_mask: missing"},
      {"scale_vector.npz",
       "contract violation: npz field thr_scale_user shape has 2 elements, expected 1"},
      {"std_nan.npz", "model parse: npz field state_std: non-finite value"},
      {"legacy.safetensors", "model parse: open NPZ: not a zip archive"},
  };
  // Gathers the names from the table so that a newly added case is also covered by the requirement
  // check, which comes before the first file is read.
  std::vector<std::string_view> fixtures;
  for (const Case& c : cases) fixtures.push_back(c.file);
  OVIX_REQUIRE_NUMPY_FIXTURES(fixtures);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = read_contact_params(read_file(numpy_fixture_dir() / c.file));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().to_string();
      EXPECT_FLOAT_EQ(p->z_threshold[0], 2.0f);
      EXPECT_FLOAT_EQ(p->z_threshold[743], 3.0f);
      EXPECT_EQ(p->valid_mask[0], 0);
      EXPECT_EQ(p->valid_mask[1], 1);
      EXPECT_DOUBLE_EQ(p->state_mean[39], 1.0);
      EXPECT_DOUBLE_EQ(p->state_std[0], 0.5);
      // The minimal archive must yield user scale 1 and bias 0, the same values as the default
      // parameters; the other two loadable files carry 1.25 and 0.125.
      const bool minimal = std::string_view(c.file) == "minimal.npz";
      EXPECT_EQ(p->thr_scale_user, minimal ? 1.0f : 1.25f);
      EXPECT_EQ(p->bias_offset[5], minimal ? 0.0f : 0.125f);
    } else {
      ASSERT_FALSE(p);
      // Only the beginning of the message is compared, so further detail may follow it.
      EXPECT_TRUE(p.error().to_string().starts_with(c.error)) << p.error().to_string();
    }
  }
}

// Walks through the states a model directory can be in. Each case builds its directory only when
// its turn comes, under its own name, so the cases do not disturb one another.
TEST(LocateModelFiles, DirectoryStates) {
  ovix::test::TempDir tmp;
  const fs::path good = tmp / "good";
  publish(good);

  struct Case {
    const char* name;
    std::function<std::optional<fs::path>()> make;
    std::string error;  // empty: found; "none": no model
  };
  // Gives a case a complete, valid directory to damage, so the single change made afterwards is
  // what causes the refusal.
  auto fresh = [&](const char* name) {
    const fs::path d = tmp / name;
    publish(d);
    return d;
  };
  const std::string at = "contact model load failed at ";
  const Case cases[] = {
      {"published", [&] { return good; }, ""},
      {"no directory", [] { return std::nullopt; }, "none"},
      {"relative path", [] { return fs::path("good"); }, "none"},
      {"missing absolute", [&] { return tmp / "nope"; }, "none"},
      {"empty directory",
       [&] {
         fs::create_directory(tmp / "empty");
         return tmp / "empty";
       },
       "none"},
      {"sentinel file",
       [&] {
         // The published files are intact here; the marker alone, even with no content, has to
         // block the model.
         const fs::path d = fresh("sentinel");
         write_file(d / "contact.json.tmp", "");
         return d;
       },
       "model publication is incomplete: contact.json commit marker not finalized"},
      {"sentinel directory",
       [&] {
         // There are no model files at all, which would otherwise count as no model. The marker
         // takes precedence, and it may be a directory as well as a file.
         const fs::path d = tmp / "sentinel_dir";
         fs::create_directories(d / "contact.json.tmp");
         return d;
       },
       "model publication is incomplete"},
      {"npz symlink",
       [&] {
         // The link leads to the original bytes, so the content would still match the manifest.
         // The refusal therefore rests on the kind of file.
         const fs::path d = fresh("link");
         fs::rename(d / "contact.npz", d / "real.npz");
         fs::create_symlink(d / "real.npz", d / "contact.npz");
         return d;
       },
       "/link/contact.npz: model artifact must be a regular file (symlinks and special files are "
       "rejected)"},
      {"manifest and one file",
       [&] {
         // The manifest stays behind and promises two files, so this is an error and not an absent
         // model.
         const fs::path d = fresh("one");
         fs::remove(d / "contact.safetensors");
         return d;
       },
       "contact.json present but a data file is missing (fail closed)"},
      {"fingerprint",
       [&] {
         // The manifest still describes the earlier bytes, so the changed archive no longer
         // matches its fingerprint.
         const fs::path d = fresh("fp");
         write_file(d / "contact.npz", "changed");
         return d;
       },
       "contact.json fingerprint mismatch (half-written or corrupted model dir)"},
      {"legacy single file",
       [&] {
         const fs::path d = tmp / "legacy1";
         fs::create_directory(d);
         write_file(d / "contact.npz", "x");
         return d;
       },
       "incomplete legacy model: only one of contact.safetensors/contact.npz present (fail "
       "closed)"},
      {"legacy unmarked",
       [&] {
         // Without its manifest the directory is treated as a legacy pair, which must carry a pair
         // ID inside its files. The encoder writes no such field, so the pair is refused.
         const fs::path d = fresh("unmarked");
         fs::remove(d / "contact.json");
         return d;
       },
       "model parse: npz field contact_pair_id: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called once and kept, because making the directory has side effects and the path is needed
    // again for the comparisons.
    const auto dir = c.make();
    auto files = locate_model_files(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(files) << files.error().to_string();
      ASSERT_TRUE(files->has_value());
      EXPECT_EQ((*files)->npz_path, *dir / "contact.npz");
      // The returned bytes must equal the files on disk, since loading works from these bytes.
      EXPECT_EQ((*files)->npz, read_file(*dir / "contact.npz"));
      EXPECT_EQ((*files)->safetensors, read_file(*dir / "contact.safetensors"));
    } else if (c.error == "none") {
      ASSERT_TRUE(files) << files.error().to_string();
      // No model is a success holding an empty optional, so callers must check both layers.
      EXPECT_FALSE(files->has_value());
    } else {
      ASSERT_FALSE(files);
      // Searches for a part of the message, because the full text can contain the temporary
      // directory's path.
      EXPECT_NE(files.error().to_string().find(c.error), std::string::npos)
          << files.error().to_string();
    }
  }
}

// Rewrites the manifest with 745 taxels and leaves the data files alone, so their fingerprints
// still hold and only the contract differs. Here the whole error is compared, path included.
TEST(LocateModelFiles, ContractMismatchIsRefusedWithTheExpectedSizes) {
  ovix::test::TempDir tmp;
  publish(tmp.path());
  ContactInfo info = **read_contact_info(tmp.path());
  info.contract.tactile_pixels = 745;
  write_file(tmp / "contact.json", serialize_contact_info(info));
  auto files = locate_model_files(tmp.path());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(),
            CalibratorError::model_load(
                tmp.path(),
                "contact.json contract mismatch (this build expects 744 taxels / 40 state dims)"));
}

// The same archive is paired with different weight files, copied to the names the loader looks
// for. The pair loads only when both files hold the same well-formed ID; an uppercase, different
// or missing one gets its own message.
TEST(LocateModelFiles, LegacyPairs) {
  struct Case {
    const char* weights;
    std::string error;
  };
  const Case cases[] = {
      {"legacy.safetensors", ""},
      {"legacy_upper.safetensors",
       "model parse: legacy safetensors contact_pair_id must be 32 lowercase hex characters"},
      {"legacy_other.safetensors",
       "model parse: legacy pair ID mismatch between contact.npz and contact.safetensors"},
      {"unmarked.safetensors",
       "model parse: unmarked legacy pair: safetensors metadata lacks contact_pair_id; explicitly "
       "migrate the trusted pair by writing contact.json"},
  };
  std::vector<std::string_view> fixtures = {"legacy.npz"};
  for (const Case& c : cases) fixtures.push_back(c.weights);
  OVIX_REQUIRE_NUMPY_FIXTURES(fixtures);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weights);
    ovix::test::TempDir tmp;
    fs::copy_file(numpy_fixture_dir() / "legacy.npz", tmp / "contact.npz");
    fs::copy_file(numpy_fixture_dir() / c.weights, tmp / "contact.safetensors");
    auto model = load_contact_model(tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(model) << model.error().to_string();
      ASSERT_TRUE(model->has_value());
      EXPECT_EQ((*model)->params.thr_scale_user, 1.25f);
    } else {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().to_string(), c.error);
    }
  }
}

// Runs the fast network on a stored input and compares it with double-precision reference outputs.
// The tolerance of 1e-5 leaves room for single-precision rounding.
TEST(LoadContactModel, ForwardMatchesNumpyReference) {
  const std::string_view fixtures[] = {"legacy.safetensors", "reference_outputs.npz"};
  OVIX_REQUIRE_NUMPY_FIXTURES(fixtures);
  auto net = BaselineMlpFast::from_safetensors(
      read_file(numpy_fixture_dir() / "legacy.safetensors"), kStateDim, kTactilePixels, kSigmaMin);
  ASSERT_TRUE(net) << net.error().to_string();
  const Bytes ref_bytes = read_file(numpy_fixture_dir() / "reference_outputs.npz");
  auto ref = npz::Reader::open(ref_bytes);
  ASSERT_TRUE(ref);
  const auto x = *npy::parse(**ref->member_bytes("x"))->as_f32();
  const auto mu = *npy::parse(**ref->member_bytes("mu"))->as_f64();
  const auto sigma = *npy::parse(**ref->member_bytes("sigma"))->as_f64();
  std::vector<float> h1, h2, out_mu, out_sigma, raw;
  net->forward_into(x, h1, h2, out_mu, out_sigma, raw);
  for (std::size_t i = 0; i < kTactilePixels; ++i) {
    EXPECT_NEAR(out_mu[i], mu[i], 1e-5) << i;
    EXPECT_NEAR(out_sigma[i], sigma[i], 1e-5) << i;
  }
}

// Infinite thresholds still count as a loaded model with 372 alive taxels, but clear the threshold
// flag.
TEST(ContactModelStatus, CountsAliveTaxelsAndFiniteThresholds) {
  ovix::test::TempDir tmp;
  // A missing directory is not an error: it gives the default status, zero taxels and both flags
  // false.
  EXPECT_EQ(*contact_model_status(tmp / "none"), ContactModelStatus{});
  ContactParams p = sample_params();
  publish(tmp / "m", p);
  EXPECT_EQ(*contact_model_status(tmp / "m"), (ContactModelStatus{372, true, true}));
  std::fill(p.z_threshold.begin(), p.z_threshold.end(), std::numeric_limits<float>::infinity());
  publish(tmp / "inf", p);
  EXPECT_EQ(*contact_model_status(tmp / "inf"), (ContactModelStatus{372, true, false}));
  // A truncated manifest must surface as an error and not as the status of an absent model.
  write_file(tmp / "m" / "contact.json", "{");
  EXPECT_FALSE(contact_model_status(tmp / "m"));
}

// With infinite thresholds and no valid taxel, contact cannot be reported whatever the input.
TEST(DefaultContactModel, NeverReportsContactAndOutputsTheZeroNetwork) {
  const ContactModel m = default_contact_model();
  EXPECT_TRUE(std::all_of(m.params.z_threshold.begin(), m.params.z_threshold.end(),
                          [](float z) { return std::isinf(z) && z > 0; }));
  EXPECT_TRUE(std::all_of(m.params.valid_mask.begin(), m.params.valid_mask.end(),
                          [](std::uint8_t v) { return v == 0; }));
  // The buffers start too short, empty or too long, and mu holds stale values of 5, so the pass
  // has to resize them and overwrite what they held.
  std::vector<float> h1{1, 2}, h2, mu(1000, 5.0f), sigma, raw(3);
  const std::vector<float> x(kStateDim, 3.0f);
  m.network->forward_into(x, h1, h2, mu, sigma, raw);
  EXPECT_EQ(h1.size(), 256u);
  EXPECT_EQ(h2.size(), 256u);
  ASSERT_EQ(mu.size(), 744u);
  ASSERT_EQ(sigma.size(), 744u);
  EXPECT_EQ(raw.size(), 744u);
  for (std::size_t i = 0; i < 744; ++i) {
    EXPECT_EQ(mu[i], 0.0f);
    // Zero weights give a raw spread of 0, whose softplus is ln 2; adding the minimum 0.1 gives
    // about 0.793.
    EXPECT_NEAR(sigma[i], std::log(2.0f) + 0.1f, 1e-6f);
  }
}

}  // namespace
}  // namespace ovix::tactile
