#include "doctor/zip_directory.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/file.hpp"
#include "platform/output_stream.hpp"
#include "platform/temp_entry.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;

/// Entry names (in archive order) and contents, read back by libarchive.
std::vector<std::pair<std::string, std::string>> entries(const fs::path& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) {
      EXPECT_EQ(archive_read_data(a, data.data(), data.size()),
                static_cast<la_ssize_t>(data.size()));
    }
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

std::size_t count_entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ZipDirectory, TreeLinksAndDeterminism) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  test::write_file(in / "top.txt", "top");
  test::write_file(in / "a" / "b" / "c.txt", std::string(200000, 'x') + "end");
  fs::create_directories(in / "empty" / "deeper");
  test::write_file(dir / "outside.txt", "secret outside");
  fs::create_directories(dir / "outside_dir");
  test::write_file(dir / "outside_dir" / "f.txt", "outside too");
  fs::create_symlink(dir / "outside.txt", in / "link_file");
  fs::create_directory_symlink(dir / "outside_dir", in / "link_dir");

  auto listed = collect_files(in);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<fs::path>{in / "a" / "b" / "c.txt", in / "top.txt"}));

  auto one = zip_directory_default(in, dir / "one.zip");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->path, dir / "one.zip");
  EXPECT_EQ(one->files, 2u);
  EXPECT_EQ(one->bytes, fs::file_size(dir / "one.zip"));
  EXPECT_LT(one->bytes, 10000u);  // deflated
  const auto got = entries(dir / "one.zip");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a/b/c.txt");
  EXPECT_EQ(got[0].second, std::string(200000, 'x') + "end");
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"top.txt", "top"}));

  auto two = zip_directory_default(in, dir / "two.zip");
  ASSERT_TRUE(two);
  EXPECT_EQ(test::read_file(dir / "one.zip"), test::read_file(dir / "two.zip"));
  // Only the two archives and the fixtures: no temporary file is left.
  EXPECT_EQ(count_entries(dir.path()), 5u);
}

/// The archive the ZIP writer makes of `files` (names relative to `in`, in this order) when it
/// deflates each itself at `level`, with the entry settings of `zip_directory` (no file
/// permissions given: the data handed over as bytes).
std::string written_by_the_writer(const fs::path& in, const std::vector<std::string>& names,
                                  const fs::path& out, int level) {
  int code = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  std::vector<std::string> data;
  data.reserve(names.size());
  for (const auto& name : names) {
    data.push_back(test::read_file(in / name));
    zip_source_t* src = zip_source_buffer(z, data.back().data(), data.back().size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE,
                                       static_cast<zip_uint32_t>(level)),
              0);
    EXPECT_EQ(zip_file_set_dostime(z, static_cast<zip_uint64_t>(i), 0, 0x0021, 0), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return test::read_file(out);
}

TEST(ZipDirectory, EntriesDeflatedOnWorkersAreTheWritersOwnBytes) {
  // Each file is deflated on a worker and the writer copies the streams: the archive is byte
  // for byte the one the writer makes when it deflates each file itself, at every level,
  // whatever the sizes (empty, one byte, around the 64 KiB chunk, text that compresses well,
  // bytes that do not).
  test::TempDir dir;
  const fs::path in = dir / "in";
  std::mt19937 gen(45);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i)
    text +=
        "2026-12-20T10:00:0" + std::to_string(i % 10) + "Z INFO frame " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/empty.log", ""},
      {"a/one.log", "x"},
      {"b/chunk.log", text.substr(0, 65536)},
      {"b/chunk_plus.log", text.substr(0, 65537)},
      {"c/noise.bin", noise},
      {"c/text.log", text},
      {"d.log", std::string(200000, 'x') + "end"},
  };
  std::vector<std::string> names;
  for (const auto& [name, data] : files) {
    test::write_file(in / name, data);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    auto ours = zip_directory(in, dir / "ours.zip", level);
    ASSERT_TRUE(ours) << ours.error().message;
    const std::string expected = written_by_the_writer(in, names, dir / "theirs.zip", level);
    const std::string got_bytes = test::read_file(dir / "ours.zip");
    // Where they part (the archives are too long to print).
    const auto [at, _] =
        std::mismatch(got_bytes.begin(), got_bytes.end(), expected.begin(), expected.end());
    EXPECT_EQ(got_bytes.size(), expected.size());
    EXPECT_EQ(at - got_bytes.begin(), static_cast<std::ptrdiff_t>(got_bytes.size()));
    const auto got = entries(dir / "ours.zip");
    ASSERT_EQ(got.size(), files.size());
  }
}

TEST(ZipDirectory, ManyEntriesUnderALowDescriptorLimit) {
  // The workers' streams share one file each: 300 entries pack with 40 descriptors free.
  test::TempDir dir;
  for (int i = 0; i < 300; ++i)
    test::write_file(dir / "in" / fmt::format("f{:03}.log", i), fmt::format("line {}\n", i));
  std::size_t open_now = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) open_now += e.is_symlink() ? 1 : 0;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open_now + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = zip_directory_default(dir / "in", dir / "many.zip");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(r) << r.error().message;
  const auto got = entries(dir / "many.zip");
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[299], (std::pair<std::string, std::string>{"f299.log", "line 299\n"}));
}

TEST(ZipDirectory, EmptyInput) {
  test::TempDir dir;
  fs::create_directories(dir / "in" / "sub");
  auto r = zip_directory_default(dir / "in", dir / "out" / "e.zip");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->files, 0u);
  EXPECT_EQ(r->bytes, 22u);
  EXPECT_TRUE(entries(dir / "out" / "e.zip").empty());
}

TEST(ZipDirectory, Refusals) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  test::write_file(in / "f.txt", "f");
  fs::create_directories(in / "sub");
  fs::create_directory_symlink(in / "sub", dir / "into_input");
  test::write_file(dir / "target.zip", "old");
  fs::create_symlink(dir / "target.zip", dir / "link.zip");
  const struct {
    const char* name;
    fs::path input, output;
    const char* message;
  } cases[] = {
      {"input missing", dir / "nope", dir / "x.zip", "zip input must be a directory"},
      {"input is a file", in / "f.txt", dir / "x.zip", "zip input must be a directory"},
      {"output directly inside", in, in / "x.zip",
       "zip output must not be inside the input directory"},
      {"output in a subfolder", in, in / "sub" / "x.zip",
       "zip output must not be inside the input directory"},
      {"through a link", in, dir / "into_input" / "x.zip",
       "zip output must not be inside the input directory"},
      {"through a relative part", in, dir / "in" / "sub" / ".." / "x.zip",
       "zip output must not be inside the input directory"},
      {"output is a link", in, dir / "link.zip", "zip output must not be a symbolic link"},
      {"output is a socket", in, dir / "socket.zip",
       "zip output must be a file, a FIFO or a device"},
  };
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = (dir / "socket.zip").string();
    ASSERT_LT(where.size(), sizeof addr.sun_path);
    where.copy(addr.sun_path, where.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zip_directory_default(c.input, c.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(count_entries(in), 2u);  // nothing written inside
  EXPECT_EQ(count_entries(in / "sub"), 0u);
  EXPECT_EQ(test::read_file(dir / "target.zip"), "old");
  EXPECT_EQ(platform::output_place(dir / "socket.zip"), platform::OutputPlace::Unwritable);
  // A backslash is a separator to other readers: "..\\x" would climb out of the folder.
  test::TempDir hostile;
  test::write_file(hostile / "in" / "..\\..\\evil.txt", "e");
  auto climbing = zip_directory_default(hostile / "in", hostile / "h.zip");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().message, "archive path must be a safe relative path");
  EXPECT_FALSE(fs::exists(hostile / "h.zip"));
  test::write_file(hostile / "in2" / "a\\b.txt", "ab");
  ASSERT_TRUE(zip_directory_default(hostile / "in2", hostile / "ok.zip"));
  EXPECT_EQ(entries(hostile / "ok.zip").at(0).first, "a/b.txt");
  // The sibling "in2" is not inside "in".
  EXPECT_TRUE(zip_directory_default(in, dir / "in2" / "x.zip"));
}

TEST(ZipDirectory, FailedPackingKeepsTheOldOutput) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  test::write_file(in / "a.txt", "a");
  // A sparse file of 4 GiB: too large without the large-file option, refused before reading.
  { std::ofstream(in / "big.bin"); }
  fs::resize_file(in / "big.bin", std::uintmax_t{1} << 32);
  test::write_file(dir / "out.zip", "previous");
  auto r = zip_directory_default(in, dir / "out.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Large file option has not been set");
  EXPECT_EQ(test::read_file(dir / "out.zip"), "previous");
  EXPECT_EQ(count_entries(dir.path()), 2u);  // "in" and the old output: no temporary left
}

/// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackDirectory, TheOutputChangesOnlyWhenPlaced) {
  // A stop check that answers true from its `from`-th call on (never with 0).
  struct Case {
    const char* name;
    int stop_from;
    bool place;
    const char* error;  // the packing's failure, or none
  };
  const Case cases[] = {
      {"packed and dropped", 0, false, nullptr},
      {"packed and placed", 0, true, nullptr},
      {"stopped before the data", 1, true, "packing stopped"},
      {"stopped within the data", 5, true, "packing stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path in = dir / "in";
    std::mt19937 random(3);
    std::string data(1 << 20, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    test::write_file(in / "big.bin", data);
    test::write_file(in / "small.txt", "small");
    test::write_file(dir / "out.zip", "previous");
    std::atomic<int> calls{0};
    const PackStopped stopped = [&] { return c.stop_from != 0 && ++calls >= c.stop_from; };
    {
      auto packed = pack_directory(in, dir / "out.zip", 6, stopped);
      if (c.error != nullptr) {
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().message, c.error);
        EXPECT_EQ(packed.error().code, std::errc::operation_canceled);
      } else {
        ASSERT_TRUE(packed) << packed.error().message;
        EXPECT_EQ(test::read_file(dir / "out.zip"), "previous");  // packed, not yet placed
        if (c.place) {
          auto placed = packed->place();
          ASSERT_TRUE(placed) << placed.error().message;
          EXPECT_EQ(placed->files, 2u);
          EXPECT_EQ(placed->bytes, fs::file_size(dir / "out.zip"));
        }
      }
    }
    const bool replaced = c.error == nullptr && c.place;
    if (replaced) {
      const auto got = entries(dir / "out.zip");
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].second, data);
    } else {
      EXPECT_EQ(test::read_file(dir / "out.zip"), "previous");
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in", "out.zip"}));
  }
}

/// What stands at an output before an archive is placed there.
enum class OutputNode { Fifo, CharDevice, File, Missing };

std::string node_name(OutputNode node) {
  switch (node) {
    case OutputNode::Fifo:
      return "Fifo";
    case OutputNode::CharDevice:
      return "CharDevice";
    case OutputNode::File:
      return "File";
    case OutputNode::Missing:
      break;
  }
  return "Missing";
}

void PrintTo(OutputNode node, std::ostream* out) { *out << node_name(node); }

class PlaceInto : public ::testing::TestWithParam<OutputNode> {};

// A FIFO's reader gets the archive whole and a device node takes it, each still the same node
// afterwards, with nothing packed beside it; a file or a new path gets the archive renamed in.
TEST_P(PlaceInto, StreamsIntoAFifoOrDeviceAndReplacesOnlyAFile) {
  const OutputNode node = GetParam();
  if (node == OutputNode::CharDevice && ::geteuid() != 0)
    GTEST_SKIP() << test::kDeviceNodeNeedsRoot;
  test::TempDir dir;
  test::TempDir tmp;
  const test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path in = dir / "in";
  std::mt19937 random(5);
  std::string data(300'000, '\0');  // more than a pipe holds
  for (char& ch : data) ch = static_cast<char>(random());
  test::write_file(in / "big.bin", data);
  test::write_file(in / "small.txt", "small");
  fs::create_directory(dir / "out");
  const fs::path output = dir / "out" / "bundle.zip";
  struct stat before {};
  if (node == OutputNode::Fifo) {
    ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  }
  if (node == OutputNode::CharDevice) {
    ASSERT_EQ(::mknod(output.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  if (node == OutputNode::File) test::write_file(output, "previous");
  if (node != OutputNode::Missing) {
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
  }

  std::string received;
  std::thread reader;
  if (node == OutputNode::Fifo) {
    ASSERT_EQ(::link(output.c_str(), (dir / "fifo").c_str()), 0);
    reader = std::thread([&] {
      const int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buffer[8192];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    });
  }
  Result<ZipSummary, IoError> placed = fail(IoError{});
  {
    auto packed = pack_directory(in, output, 6, {});
    if (packed)
      placed = packed->place();
    else
      placed = fail(std::move(packed.error()));
  }
  if (reader.joinable()) {
    // A reader still waiting (the FIFO got nothing, or was replaced) is let go through a name
    // of its own, so that the test can end.
    ::close(::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    reader.join();
  }
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->files, 2u);

  struct stat after {};
  ASSERT_EQ(::lstat(output.c_str(), &after), 0);
  if (node == OutputNode::Fifo || node == OutputNode::CharDevice) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "the node was replaced";
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  } else {
    EXPECT_TRUE(S_ISREG(after.st_mode));
    received = test::read_file(output);
  }
  if (node != OutputNode::CharDevice) {
    EXPECT_EQ(placed->bytes, received.size());
    test::write_file(dir / "got.zip", received);
    const auto got = entries(dir / "got.zip");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, data);
    EXPECT_EQ(got[1].second, "small");
  }
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"bundle.zip"});
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlaceInto,
                         ::testing::Values(OutputNode::Fifo, OutputNode::CharDevice,
                                           OutputNode::File, OutputNode::Missing),
                         [](const auto& info) { return node_name(info.param); });

// A FIFO that no reader opens: placing waits for one until the stop, and says that nothing went
// in; the FIFO stays.
TEST(PackDirectory, AStopEndsTheWaitForAFifosReader) {
  test::TempDir dir;
  test::TempDir tmp;
  const test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  test::write_file(dir / "in" / "a.txt", "a");
  const fs::path output = dir / "bundle.zip";
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  auto packed = pack_directory(dir / "in", output, 6, {});
  ASSERT_TRUE(packed) << packed.error().message;
  const auto start = std::chrono::steady_clock::now();
  const PackStopped stopped = [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100);
  };
  auto placed = packed->place(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().code, std::errc::operation_canceled);
  EXPECT_EQ(placed.error().message,
            fmt::format("stopped: 0 of {} bytes went into {}",
                        fs::file_size(tmp.path() / names_in(tmp.path()).at(0) / "archive.zip"),
                        output.string()));
  EXPECT_EQ(platform::output_place(output), platform::OutputPlace::Stream);
}

TEST(PackDirectory, SweepsThePackingFoldersOfEndedWriters) {
  test::TempDir dir;
  test::write_file(dir / "in" / "a.txt", "a");
  // An ended writer's folder (its id is of no account), one another writer holds, and entries
  // that only look alike.
  test::write_file(dir / "out" / ".ovix-zip-Ab12Cd.999999" / "archive.zip", "half");
  const platform::File out_dir(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(out_dir.fd(), 0);
  auto held = platform::create_held_dir_at(out_dir.fd(), ".ovix-zip-Ef34Gh.1", 0700);
  ASSERT_TRUE(held);
  test::write_file(dir / "out" / ".ovix-zip-part-Ij56Kl", "p");
  test::write_file(dir / "out" / ".ovix-zip-Mn78Op", "without a writer's id");
  test::write_file(dir / "out" / "mine.zip.ovix-zip-Qr90St.1", "another name");

  ASSERT_TRUE(zip_directory_default(dir / "in", dir / "out" / "new.zip"));
  EXPECT_EQ(
      names_in(dir / "out"),
      (std::vector<std::string>{".ovix-zip-Ef34Gh.1", ".ovix-zip-Mn78Op", ".ovix-zip-part-Ij56Kl",
                                "mine.zip.ovix-zip-Qr90St.1", "new.zip"}));
}

}  // namespace
}  // namespace ovix::doctor
