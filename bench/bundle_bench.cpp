// A user-data bundle of one user with 200 MiB of tactile bags, in one run beside the system's
// tools on the same files: our export beside `zip -r -q` of the user's folder, our import beside
// `unzip -q` of our archive, and our streamed SHA-256 beside `sha256sum`. Medians of a few
// rounds and their ratios (ours per tool). Ours does more than the tool in the first two pairs
// (export also hashes and decodes every bag; import also verifies digests, decodes the bags and
// installs), so the ratios bound what the extra work costs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/records/tactile_bag.hpp"
#include "sdk/storage/bundle_export.hpp"
#include "sdk/storage/bundle_import.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/user_registry.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"

// Times three pairs of steps against each other in each round, after building one user with a
// small model and four bags under a temporary home. The order inside a round matters: the export
// writes the archive that both our import and unzip then read, so it has to come first. Every step
// goes through the same timer, which turns a failure into a negative time. These are looked for
// only after the last round, before any median is taken.
extern char** environ;

namespace {

using namespace ovix;
namespace fs = std::filesystem;

constexpr std::uint64_t kBagBytes = 50ull << 20;  // four bags: 200 MiB
const char* const kBags[] = {"step1_flat.bag", "step2_fist.bag", "step3_pinch.bag",
                             "step4_spread.bag"};

/// A valid bag of about `bytes` bytes with noisy pressures (no easy compression).
std::string bag_of(std::uint64_t bytes, std::uint32_t seed) {
  // One frame holds a time (8 bytes), 20 joint values of 8 bytes and 24 x 31 = 744 pressures of 4
  // bytes, 3144 in all. For 50 MiB the division gives 16675 whole frames, and the remainder of
  // 2600 bytes is dropped.
  constexpr std::uint64_t kFrameBytes = 8 + 20 * 8 + 744 * 4;
  const auto frames = static_cast<std::uint32_t>(bytes / kFrameBytes);
  core::TactileBag bag;
  bag.schema = "ovixhand_nc";
  bag.pose_name = "bench";
  bag.hand_side = "left";
  bag.created_at = "2026-01-02T03:04:05Z";
  bag.frames = frames;
  bag.rows = 24;
  bag.cols = 31;
  // A fixed seed makes the pressures repeat from run to run, while each bag gets a seed of its own
  // and so different content.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> pressure(0.0F, 1.0F);
  for (std::uint32_t f = 0; f < frames; ++f) bag.t.push_back(0.01 * f);
  bag.qpos.assign(std::size_t{frames} * 20, 0.1);
  bag.pressure.resize(std::size_t{frames} * 744);
  for (float& p : bag.pressure) p = pressure(random);
  const auto encoded = core::encode_tactile_bag(bag);
  return {encoded.begin(), encoded.end()};
}

// Runs a program found through PATH, without a shell, and waits for it. True only for a normal
// exit with code 0; a failed spawn, a signal or another exit code gives false.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the call, and the list must end in a
  // null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Wall time of one call of `f`, or -1 when it returns false, so that a failed step can't pass for
// a fast one.
template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; an even count gives
// the upper middle one, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_BundleBesideTools(benchmark::State& state) {
  test::TempDir source_home;
  test::TempDir target_home;
  test::TempDir out;
  // Set before the user is created, so that everything stored below lands in the temporary home
  // and not in the real one.
  test::ScopedEnv env({{"HOME", source_home.path().string()},
                       {"USERPROFILE", std::nullopt},
                       {"OVIX_TELEMETRY_DISABLE", "1"}});
  auto user = sdk::create_sdk_user("Bench", std::nullopt, std::nullopt);
  if (!user) return state.SkipWithError(user.error().message().c_str());
  auto model = sdk::tactile_model_paths(user->user_id, "BENCH1");
  const std::vector<std::uint8_t> weights(4096, 1), npz(4096, 2);
  if (!model || !tactile::publish_contact_model(model->dir, weights, npz, {})) {
    return state.SkipWithError("cannot write the tactile model");
  }
  const fs::path run_dir = *sdk::tactile_calibration_data_dir(user->user_id, "BENCH1") / "run_1";
  std::vector<std::string> bag_paths;
  for (std::uint32_t i = 0; i < 4; ++i) {
    test::write_file(run_dir / kBags[i], bag_of(kBagBytes, i));
    bag_paths.push_back((run_dir / kBags[i]).string());
  }
  const fs::path base = *sdk::user_base_dir(user->user_id);
  const fs::path ours = out / "ours.zip";
  const fs::path theirs = out / "theirs.zip";

  std::vector<double> export_ours, export_zip, import_ours, import_unzip, sha_ours, sha_tool;
  for (auto _ : state) {
    std::error_code ec;
    // zip would update an archive that is already there instead of writing a new one. Errors are
    // ignored because the first round has nothing to remove.
    fs::remove(ours, ec);
    fs::remove(theirs, ec);
    export_ours.push_back(seconds(
        [&] { return static_cast<bool>(sdk::export_user_bundle_to(user->user_id, ours)); }));
    export_zip.push_back(seconds([&] {
      return run({"zip", "-r", "-q", theirs.string(), base.string()});
    }));

    fs::remove_all(target_home.path() / ".ovix", ec);
    {
      // The block limits this home to the import; the next round's export needs the source home
      // again.
      test::ScopedEnv target({{"HOME", target_home.path().string()}});
      import_ours.push_back(
          seconds([&] { return static_cast<bool>(sdk::import_bundle_for_owner(ours)); }));
    }
    // unzip asks before it overwrites a file, so the folder of the last round has to go first.
    fs::remove_all(out / "unzipped", ec);
    import_unzip.push_back(seconds([&] {
      return run({"unzip", "-q", ours.string(), "-d", (out / "unzipped").string()});
    }));

    sha_ours.push_back(seconds([&] {
      for (const auto& p : bag_paths) {
        if (!sdk::sha256_file_hex(p)) return false;
      }
      return true;
    }));
    // The word after the script becomes $0, so the bag paths appended next are exactly what "$@"
    // expands to. The time of this step includes starting the shell.
    std::vector<std::string> argv = {"sh", "-c", "sha256sum \"$@\" > /dev/null", "sha256sum"};
    argv.insert(argv.end(), bag_paths.begin(), bag_paths.end());
    sha_tool.push_back(seconds([&] { return run(argv); }));
  }
  for (const auto* v :
       {&export_ours, &export_zip, &import_ours, &import_unzip, &sha_ours, &sha_tool}) {
    if (std::any_of(v->begin(), v->end(), [](double s) { return s < 0; })) {
      return state.SkipWithError("a step failed");
    }
  }
  state.counters["export_s"] = median(export_ours);
  state.counters["zip_s"] = median(export_zip);
  // A ratio of two medians, not the median of the ratios per round; 2 means that ours took twice
  // as long.
  state.counters["export_per_zip"] = median(export_ours) / median(export_zip);
  state.counters["import_s"] = median(import_ours);
  state.counters["unzip_s"] = median(import_unzip);
  state.counters["import_per_unzip"] = median(import_ours) / median(import_unzip);
  state.counters["sha_s"] = median(sha_ours);
  state.counters["sha256sum_s"] = median(sha_tool);
  state.counters["sha_per_sha256sum"] = median(sha_ours) / median(sha_tool);
}

}  // namespace

BENCHMARK(BM_BundleBesideTools)->Iterations(3)->Unit(benchmark::kSecond);
