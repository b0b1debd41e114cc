// The commands that write a file where the user names it, each given a FIFO with a reader, a
// character device, a regular file and a new path: a FIFO or a device gets the bytes and is
// still that node afterwards (no --force needed: nothing is overwritten); a file or a new path
// gets the new file whole. A socket and a symbolic link are refused with a usage error, a
// device node that no driver serves fails at once, and a stop while the bundle waits for a
// FIFO's reader ends the run by its signal, saying what went in. `logs dump`, whose output is a
// folder, refuses a file, a FIFO, a device, a socket and a dangling link there alike, with a
// usage error, and leaves it as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli/device_io_switch.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"
#include "support/user_namespace.hpp"
#include "support/zip_entries.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

enum class Command { LogsExport, UserExport, LogsDump };
/// `DriverlessDevice`: a character device whose major number (240, kept for local use) no
/// driver serves. `Link`: a symbolic link to nothing.
enum class Node { Fifo, CharDevice, File, Missing, Socket, DriverlessDevice, Link };

struct Row {
  Command command;
  Node node;
};

std::string row_name(const Row& row) {
  static const char* const commands[] = {"LogsExport", "UserExport", "LogsDump"};
  static const char* const nodes[] = {"Fifo",   "CharDevice",       "File", "Missing",
                                      "Socket", "DriverlessDevice", "Link"};
  return std::string(commands[static_cast<int>(row.command)]) + "_" +
         nodes[static_cast<int>(row.node)];
}

void PrintTo(const Row& row, std::ostream* out) { *out << row_name(row); }

/// A HOME whose current user has hand models (what `user export` bundles) and a log of today's
/// (what `logs export` bundles), with device I/O off and a temporary folder of its own.
class OutputHome {
 public:
  OutputHome() : OutputHome(fs::temp_directory_path()) {}
  /// Its folders made in `parent`.
  explicit OutputHome(const fs::path& parent) : home_(parent), out_(parent), tmp_(parent) {
    const fs::path scratch = out_ / "first";
    fs::create_directory(scratch);
    const fs::path first = export_alice_bundle(env(), home_.path(), scratch, "<robot/>", "<r/>");
    EXPECT_FALSE(first.empty());
    fs::remove_all(scratch);
    fs::remove_all(tmp_.path());
    fs::create_directory(tmp_.path());
  }
  Env env() const {
    return ovix_env(home_, {{cli::kDisableDeviceIoVariable, "1"},
                            {"NO_COLOR", "1"},
                            {"TZ", "UTC"},
                            {"TMPDIR", tmp_.path().string()}});
  }
  /// `force`: `user export` may overwrite a file.
  std::vector<std::string> args(Command command, const fs::path& output, bool force = false) const {
    if (command == Command::LogsExport) return {"--json", "logs", "export", "-o", output.string()};
    // Device I/O is off (`env`): a dump that got as far as looking for devices finds none.
    if (command == Command::LogsDump)
      return {"--json", "logs", "dump", "--output", output.string()};
    std::vector<std::string> args = {"--json", "user", "export", output.string()};
    if (force) args.push_back("--force");
    return args;
  }
  const fs::path& out() const { return out_.path(); }
  const fs::path& tmp() const { return tmp_.path(); }

 private:
  TempDir home_;
  TempDir out_;
  TempDir tmp_;
};

/// Reads the FIFO at `path` to its end on a thread of its own. The FIFO gets a second name
/// first, through which a reader still waiting is let go when nothing ever writes (or the
/// FIFO was replaced).
class FifoReader {
 public:
  explicit FifoReader(const fs::path& path) : spare_(path.string() + ".reader") {
    EXPECT_EQ(::link(path.c_str(), spare_.c_str()), 0);
    thread_ = std::thread([this, path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buffer[8192];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        got_.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    });
  }
  ~FifoReader() { bytes(); }
  const std::string& bytes() {
    if (thread_.joinable()) {
      ::close(::open(spare_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      thread_.join();
      fs::remove(spare_);
    }
    return got_;
  }

 private:
  fs::path spare_;
  std::string got_;
  std::thread thread_;
};

/// Whether making `node` needs root.
bool needs_root(Node node) { return node == Node::CharDevice || node == Node::DriverlessDevice; }

/// Makes the node of `node` at `path` (none for `Missing`).
void make_node(Node node, const fs::path& path) {
  switch (node) {
    case Node::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Node::CharDevice:
      ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
      break;
    case Node::DriverlessDevice:
      ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(240, 0)), 0);
      break;
    case Node::Link:
      fs::create_symlink("nowhere", path);
      break;
    case Node::File:
      write_file(path, "previous");
      break;
    case Node::Socket: {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.string().size(), sizeof addr.sun_path);
      path.string().copy(addr.sun_path, path.string().size());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
      break;
    }
    case Node::Missing:
      break;
  }
}

class OutputNodes : public ::testing::TestWithParam<Row> {};

TEST_P(OutputNodes, AFifoOrDeviceGetsTheBytesAndOnlyAFileIsReplaced) {
  const Row& row = GetParam();
  if (needs_root(row.node) && !runs_as_root()) GTEST_SKIP() << kDeviceNodeNeedsRoot;
  OutputHome home;
  const fs::path output = home.out() / "bundle.zip";
  make_node(row.node, output);
  struct stat before {};
  if (row.node != Node::Missing) {
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
  }

  std::optional<FifoReader> reader;
  if (row.node == Node::Fifo) reader.emplace(output);
  // Only a file is overwritten: only then does `user export` need --force.
  const RunResult r =
      run_program(bin_dir() / "ovix", home.args(row.command, output, row.node == Node::File),
                  {.env = home.env(), .timeout = 60s});
  std::string bytes = reader ? reader->bytes() : std::string();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  struct stat after {};
  ASSERT_EQ(::lstat(output.c_str(), &after), 0);
  if (row.node == Node::Fifo || row.node == Node::CharDevice) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "the node was replaced";
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  } else {
    EXPECT_TRUE(S_ISREG(after.st_mode));
    bytes = read_file(output);
  }
  if (row.node != Node::CharDevice) {
    write_file(home.tmp() / "got.zip", bytes);
    const auto entries = unzip(home.tmp() / "got.zip");
    EXPECT_TRUE(
        entries.contains(row.command == Command::LogsExport ? "manifest.json" : "manifest.json"))
        << bytes.size() << " bytes";
    fs::remove(home.tmp() / "got.zip");
  }
  EXPECT_EQ(file_names(home.out()), std::vector<std::string>{"bundle.zip"}) << "nothing beside it";
  EXPECT_EQ(file_names(home.tmp()), std::vector<std::string>{}) << "no temporary left";
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputNodes,
                         ::testing::Values(Row{Command::LogsExport, Node::Fifo},
                                           Row{Command::LogsExport, Node::CharDevice},
                                           Row{Command::LogsExport, Node::File},
                                           Row{Command::LogsExport, Node::Missing},
                                           Row{Command::UserExport, Node::Fifo},
                                           Row{Command::UserExport, Node::CharDevice},
                                           Row{Command::UserExport, Node::File},
                                           Row{Command::UserExport, Node::Missing}),
                         [](const auto& info) { return row_name(info.param); });

class OutputNodeRefusals : public ::testing::TestWithParam<Row> {};

// Refused before anything is written, --force or not: exit 2, the reason, and the node as it
// was (a FIFO without a reader is never waited for).
TEST_P(OutputNodeRefusals, AreUsageErrorsThatLeaveTheNodeAsItWas) {
  const Row& row = GetParam();
  if (needs_root(row.node) && !runs_as_root()) GTEST_SKIP() << kDeviceNodeNeedsRoot;
  OutputHome home;
  const fs::path output = home.out() / (row.command == Command::LogsDump ? "dump" : "bundle.zip");
  make_node(row.node, output);
  struct stat before {};
  ASSERT_EQ(::lstat(output.c_str(), &before), 0);
  const RunResult r = run_program(bin_dir() / "ovix", home.args(row.command, output, true),
                                  {.env = home.env(), .timeout = 30s});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const std::string reason =
      row.command == Command::LogsDump
          ? "cannot write the dump into " + output.string() + ": it is not a folder"
          : "cannot write the bundle to " + output.string() +
                (row.node == Node::Link ? ": it is a symbolic link"
                                        : ": it is not a file, a FIFO or a device");
  EXPECT_NE((r.out + r.err).find(reason), std::string::npos) << r.out << r.err;
  struct stat after {};
  ASSERT_EQ(::lstat(output.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the node was replaced";
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  if (row.node == Node::File) {
    EXPECT_EQ(read_file(output), "previous");
  }
  if (row.node == Node::Link) {
    EXPECT_EQ(fs::read_symlink(output), "nowhere");
  }
  EXPECT_EQ(file_names(home.out()), std::vector<std::string>{output.filename().string()})
      << "nothing beside it (nor where a link points)";
  EXPECT_EQ(file_names(home.tmp()), std::vector<std::string>{}) << "no temporary left";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OutputNodeRefusals,
    ::testing::Values(Row{Command::LogsExport, Node::Socket}, Row{Command::LogsExport, Node::Link},
                      Row{Command::UserExport, Node::Socket}, Row{Command::UserExport, Node::Link},
                      Row{Command::LogsDump, Node::Fifo}, Row{Command::LogsDump, Node::CharDevice},
                      Row{Command::LogsDump, Node::File}, Row{Command::LogsDump, Node::Socket},
                      Row{Command::LogsDump, Node::Link}),
    [](const auto& info) { return row_name(info.param); });

// A device node that no driver serves: open(2) says ENXIO, as for a FIFO without a reader,
// but nothing is waited for. The run fails at once (well within the run's bound), saying why and
// that nothing went in, and the node stays.
TEST(OutputNodeFailures, ADeviceNoDriverServesFailsAtOnce) {
  if (!runs_as_root()) GTEST_SKIP() << kDeviceNodeNeedsRoot;
  for (const Command command : {Command::LogsExport, Command::UserExport}) {
    SCOPED_TRACE(static_cast<int>(command));
    OutputHome home;
    const fs::path output = home.out() / "bundle.zip";
    make_node(Node::DriverlessDevice, output);
    struct stat before {};
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
    const RunResult r = run_program(bin_dir() / "ovix", home.args(command, output),
                                    {.env = home.env(), .timeout = 30s});
    EXPECT_FALSE(r.timed_out) << "waited for the node";
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(
        (r.out + r.err)
            .find("failed to write into " + output.string() + ": No such device or address (0 of "),
        std::string::npos)
        << r.out << r.err;
    struct stat after {};
    ASSERT_EQ(::lstat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(file_names(home.out()), std::vector<std::string>{"bundle.zip"})
        << "nothing beside it";
    EXPECT_EQ(file_names(home.tmp()), std::vector<std::string>{}) << "no temporary left";
  }
}

/// Whether `dir` holds, at any depth, a packed archive or a temporary. The packing makes and
/// removes entries there meanwhile: a look that loses one of them says no, and is tried again.
bool holds_packed(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "archive.zip" || it->path().extension() == ".tmp") return true;
  }
  return false;
}

// The archive that goes into a FIFO is made in the temporary folder: one that TMPDIR names but
// that is not there is no reason to fail, as it is none for an export into a file; the archive
// is made in /tmp instead. The run's /tmp is a folder of the test's own (in a mount namespace of
// the run's), where the archive is seen waiting for the FIFO's reader, and which it leaves empty.
TEST(OutputNodeStreams, AUserExportIntoAFifoNeedsNoTemporaryFolderNamed) {
  if (const std::string why = unshare_as_root_refused({"-m"}); !why.empty()) GTEST_SKIP() << why;
  TempDir stage;
  const fs::path run_tmp = stage / "tmp";
  fs::create_directory(run_tmp);
  OutputHome home(stage.path());
  const fs::path output = home.out() / "bundle.zip";
  make_node(Node::Fifo, output);
  Env env = home.env();
  env["TMPDIR"] = (home.tmp() / "missing").string();
  // Once /tmp is the stage's "tmp", what lay in the machine's /tmp is hidden: a path to it
  // would now lead into the new /tmp. So the stage is mounted again at its own path (a folder
  // made in the new /tmp when the stage lay in the machine's), from the shell's working folder,
  // and the program (whose build may lie in the machine's /tmp too) is started through a
  // descriptor the shell opened before.
  const std::string setup =
      "exec 3<\"$1\" && cd \"$0\" && mount --bind \"$0/tmp\" /tmp && mkdir -p \"$0\" && "
      "mount --no-canonicalize --bind /proc/self/cwd \"$0\" && shift";
  // For a user who is not root, as root of a user namespace of its own.
  std::vector<std::string> argv = unshare_as_root({"-m"});
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", setup + " && exec /proc/self/fd/3 \"$@\"",
                           stage.path().string(), (bin_dir() / "ovix").string()});
  for (const std::string& arg : home.args(Command::UserExport, output)) argv.push_back(arg);
  const fs::path err_file = home.out() / "stderr.txt";
  Child run("/usr/bin/unshare", argv, {.env = env, .stderr_file = err_file});
  // The packed archive waits in the run's /tmp for the FIFO's reader.
  bool packed = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !packed && std::chrono::steady_clock::now() < end && !run.ended_within(0ms);) {
    packed = holds_packed(run_tmp);
    if (!packed) std::this_thread::sleep_for(10ms);
  }
  std::string bytes;
  if (packed) {
    FifoReader reader(output);
    if (!run.ended_within(60s)) run.kill(SIGKILL);
    run.wait();
    bytes = reader.bytes();
  } else {
    run.kill(SIGKILL);
  }
  const int code = run.wait();
  std::string said;
  while (auto line = run.read_line(1s)) said += *line + "\n";
  const std::string err = read_file(err_file);
  fs::remove(err_file);
  ASSERT_TRUE(packed) << "no archive made in /tmp; exit " << code << ": " << said << err;
  EXPECT_EQ(code, 0) << said << err;
  write_file(home.tmp() / "got.zip", bytes);
  EXPECT_TRUE(unzip(home.tmp() / "got.zip").contains("manifest.json")) << bytes.size() << " bytes";
  fs::remove(home.tmp() / "got.zip");
  EXPECT_EQ(file_names(home.out()), std::vector<std::string>{"bundle.zip"}) << "nothing beside it";
  // Nothing left in the run's /tmp but the folder the stage was mounted at (empty out here).
  std::vector<std::string> left = file_names(run_tmp);
  const fs::path within = stage.path().lexically_relative("/tmp");
  if (!within.empty() && *within.begin() != "..") {
    const fs::path mount_point = run_tmp / *within.begin();
    EXPECT_TRUE(fs::is_directory(mount_point)) << mount_point;
    std::erase(left, within.begin()->string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in the run's /tmp";
}

// No reader ever opens the FIFO: the run waits for one until its stop, then ends by the signal
// within a second, says that nothing went in, and the FIFO stays.
TEST(OutputNodeStops, AStopEndsTheWaitForAFifosReader) {
  for (const Command command : {Command::LogsExport, Command::UserExport}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(command)) + " " + std::to_string(signal));
      OutputHome home;
      const fs::path output = home.out() / "bundle.zip";
      ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
      const fs::path err_file = home.out() / "stderr.txt";
      Child child(bin_dir() / "ovix", home.args(command, output),
                  {.env = home.env(), .stderr_file = err_file});
      // Packed: the archive waits in the temporary folder for the FIFO's reader.
      bool packed = false;
      for (const auto end = std::chrono::steady_clock::now() + 30s;
           !packed && std::chrono::steady_clock::now() < end;) {
        packed = holds_packed(home.tmp());
        if (!packed) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(packed) << read_file(err_file);
      std::this_thread::sleep_for(300ms);
      const auto sent = std::chrono::steady_clock::now();
      child.kill(signal);
      // Bounded far beyond the second it is given, so that a run that never ends fails here.
      if (!child.ended_within(20s)) {
        child.kill(SIGKILL);
        child.wait();
        FAIL() << "still running 20 s after the stop; stderr: " << read_file(err_file);
      }
      const int code = child.wait();
      const auto took = std::chrono::steady_clock::now() - sent;
      const std::string err = read_file(err_file);
      EXPECT_TRUE(child.term_signal() == signal || code == 128 + signal)
          << code << " " << child.term_signal() << err;
      EXPECT_LT(took, 1s);
      EXPECT_NE(err.find("stopped: 0 of "), std::string::npos) << err;
      EXPECT_NE(err.find(" bytes went into " + output.string()), std::string::npos) << err;
      struct stat st {};
      ASSERT_EQ(::lstat(output.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(file_names(home.tmp()), std::vector<std::string>{}) << "no temporary left";
    }
  }
}

}  // namespace
}  // namespace ovix::test
