/*
 * Checks that a symbol file is fetched once, lands complete under its final name, and leaves no
 * trace when the fetch fails or is stopped. The tests run `ElfManager` over a temporary folder
 * against a loopback HTTP server, whose canned answers are set before `ensure_elf` is called and
 * whose counters and recorded requests are read afterwards. Port 9 of the loopback address plays
 * an API that cannot be reached.
 */
#include "sdk/device_log/elf_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

// The literal is split because a hex escape takes every hex digit after it: in one piece, the E of
// "ELF" would join \x7f. The four magic bytes are followed by filler, 104 bytes in all.
const std::string kElfBody = std::string(
                                 "\x7f"
                                 "ELF",
                                 4) +
                             std::string(100, '\x01');

// A firmware API on a loopback port; `list` answers the query, `elf` the download.
class FakeFirmwareApi {
 public:
  // Atomic because the server's threads count while a test's stop callback reads.
  std::atomic<int> queries{0};
  std::atomic<int> downloads{0};
  int list_status = 200;
  std::string list_body;
  int elf_status = 200;
  std::string elf_body = kElfBody;
  std::string asked_sn;
  std::string asked_path;

  FakeFirmwareApi() {
    server_.Get("/v1/firmwares", [this](const httplib::Request& req, httplib::Response& res) {
      ++queries;
      asked_sn = req.get_param_value("sn");
      res.status = list_status;
      res.set_content(list_body, "application/json");
    });
    server_.Get(R"(/v1/firmwares/(.+)/elf)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  ++downloads;
                  asked_path = req.path;
                  res.status = elf_status;
                  res.set_content(elf_body, "application/octet-stream");
                });
    // Binding before the thread starts makes the port known to `url()` by the time the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Requests and the destructor's `stop()` should meet a running server, so the constructor
    // polls for up to five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FakeFirmwareApi() {
    // `listen_after_bind()` returns once the server is stopped, so joining first would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ElfManager, StorePathsAreSanitised) {
  test::TempDir dir;
  const ElfManager manager(dir / "elf", "http://127.0.0.1:9");
  EXPECT_EQ(manager.elf_path("GL-1", "1.2.3"), dir / "elf" / "GL-1" / "gboard-GL-1-v1.2.3.elf");
  // A slash turns into an underscore, so "../x" becomes the one folder name ".._x" and cannot
  // climb out of the store. A bare ".." or an empty part is replaced by "unknown".
  EXPECT_EQ(manager.elf_path("../x", "a/b"), dir / "elf" / ".._x" / "gboard-.._x-va_b.elf");
  EXPECT_EQ(manager.elf_path("..", ""), dir / "elf" / "unknown" / "gboard-unknown-vunknown.elf");
  EXPECT_FALSE(fs::exists(dir / "elf" / "GL-1")) << "a path is only named";
}

TEST(ElfManager, DownloadsOnceAndServesTheStoreOffline) {
  test::TempDir dir;
  FakeFirmwareApi api;
  // Three entries match the version: the first has a numeric id and no `has_elf`, the other two
  // qualify, and the earlier of them must win.
  api.list_body =
      R"({"data":[{"version":"1.2.3","id":7},{"version":"1.2.3","id":"fw 9","has_elf":true},
                              {"version":"1.2.3","id":"fw-10","has_elf":true}]})";
  const ElfManager manager(dir / "elf", api.url());
  const auto path = manager.ensure_elf("GL 1", "1.2.3");
  ASSERT_TRUE(path && *path) << (*path).error().message();
  EXPECT_EQ(**path, dir / "elf" / "GL_1" / "gboard-GL_1-v1.2.3.elf");
  EXPECT_EQ(test::read_file(**path), kElfBody);
  EXPECT_EQ(api.asked_sn, "GL 1");
  EXPECT_EQ(api.asked_path, "/v1/firmwares/fw 9/elf");  // the first element with a text id
  // A leftover temporary file would show up here as a second name.
  EXPECT_EQ(test::file_names(dir / "elf" / "GL_1"),
            std::vector<std::string>{"gboard-GL_1-v1.2.3.elf"});

  // An existing file is returned without asking; here the API is gone altogether.
  const ElfManager offline(dir / "elf", "http://127.0.0.1:9");
  const auto again = offline.ensure_elf("GL 1", "1.2.3");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(api.queries.load(), 1);
}

TEST(ElfManager, FailuresLeaveTheStoreEmpty) {
  struct Case {
    const char* name;
    int list_status;
    const char* list_body;
    int elf_status;
    std::string elf_body;
    const char* error;
  };
  // Used by the cases that pass the query and fail at the download. A bad body is reported with
  // the download's own status, hence "HTTP 200" in two of the messages.
  const char* listed = R"({"data":[{"version":"2.0","id":"f1","has_elf":true}]})";
  const std::vector<Case> cases = {
      {"query 404", 404, "", 200, kElfBody, "ELF not available for SN1 v2.0 (HTTP 404)"},
      {"not JSON", 200, "<html>", 200, kElfBody, "network error"},
      {"no data", 200, R"({"data":null})", 200, kElfBody,
       "no published firmware found for SN1 v2.0"},
      {"other version", 200, R"({"data":[{"version":"2.0.1","id":"f1","has_elf":true}]})", 200,
       kElfBody, "no published firmware found for SN1 v2.0"},
      {"missing has_elf", 200, R"({"data":[{"version":"2.0","id":"f1"}]})", 200, kElfBody,
       "firmware SN1 v2.0 does not have an ELF file"},
      {"download 500", 200, listed, 500, kElfBody,
       "ELF download failed for firmware f1 (HTTP 500)"},
      {"not an ELF", 200, listed, 200, "MZ\x90", "ELF download failed for firmware f1 (HTTP 200)"},
      {"empty body", 200, listed, 200, "", "ELF download failed for firmware f1 (HTTP 200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeFirmwareApi api;
    api.list_status = c.list_status;
    api.list_body = c.list_body;
    api.elf_status = c.elf_status;
    api.elf_body = c.elf_body;
    const ElfManager manager(dir / "elf", api.url());
    const auto result = manager.ensure_elf("SN1", "2.0");
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), c.error);
    EXPECT_FALSE(fs::exists(dir / "elf" / "SN1")) << "no folder without its file";
  }
}

// Stopped while the firmware list is asked for, or while the file downloads: nothing is given
// and nothing stays in the store, not even the serial number's folder.
TEST(ElfManager, AStoppedFetchLeavesTheStoreEmpty) {
  for (const bool at_download : {false, true}) {
    SCOPED_TRACE(at_download ? "download" : "query");
    test::TempDir dir;
    FakeFirmwareApi api;
    api.list_body = R"({"data":[{"version":"2.0","id":"f1","has_elf":true}]})";
    const ElfManager manager(dir / "elf", api.url());
    // The callback turns true once the server has counted the request of the chosen step. Earlier
    // checks get false, so the fetch is under way when it is told to stop.
    const auto result = manager.ensure_elf("SN1", "2.0", [&] {
      return (at_download ? api.downloads.load() : api.queries.load()) > 0;
    });
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(test::file_names(dir / "elf"), std::vector<std::string>{});
  }
}

TEST(ElfManager, AnUnreachableApiIsANetworkErrorAndCancellationYieldsNothing) {
  test::TempDir dir;
  const ElfManager manager(dir / "elf", "http://127.0.0.1:9");
  const auto result = manager.ensure_elf("SN1", "1");
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ElfError::Kind::Network);
  // The API is as unreachable as above, yet no error comes back: the callback is true from the
  // start, and stopping takes precedence over reporting a failure.
  EXPECT_FALSE(manager.ensure_elf("SN1", "1", [] { return true; }).has_value());
}

}  // namespace
}  // namespace ovix::sdk
