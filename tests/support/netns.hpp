#pragma once

// Two network namespaces made by a test and joined by a veth pair, for broadcast discovery
// without touching the machine's own interfaces. Needs the `ip` program, and root or a user
// namespace that the kernel lets this user make (`enable_network_namespaces`); the namespaces
// are deleted (with the pair) whatever happens.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace ovix::test {

/// Makes this process able to create network namespaces and returns "", or returns why it
/// cannot (the reason a test gives when it skips). Root can as it is, and nothing changes. The
/// process of another user enters, once, a user namespace of its own in which it is root, with
/// a network namespace of its own (loopback up) and a mount namespace of its own whose /run it
/// may write (`ip netns` keeps its namespaces in /run/netns; what /run held stays visible), where
/// the kernel lets an ordinary user make one (as `unshare -rn` does). It stays there to its end:
/// the programs it starts run in it too, as root of the namespace (uid 0, the files they make
/// owned by the user outside it). The kernel lets only a process with one thread change its user
/// namespace, so call it before the test starts any (ctest runs each test in a process of its
/// own).
std::string enable_network_namespaces();

/// Whether this process runs as root, and not only as root of the user namespace that
/// `enable_network_namespaces` entered (where making device nodes or acting as another user is
/// still refused).
bool runs_as_root();

/// The `ip` program, when installed.
inline std::optional<std::filesystem::path> find_ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  }
  return std::nullopt;
}

/// Eight lower-case hexadecimal digits.
inline std::string fmt_hex32(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) text[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
  return text;
}

/// Namespaces "<id>-a" (`subnet`.1/24) and "<id>-b" (`subnet`.2/24), joined by a veth pair.
/// `subnet` is the first three octets ("10.201.0").
class NamespacePair {
 public:
  NamespacePair(std::filesystem::path ip, const std::string& subnet) : ip_(std::move(ip)) {
    static int serial = 0;
    const std::string pid = std::to_string(::getpid());
    const std::string n = std::to_string(serial++ % 1000);
    // A process id alone is not unique: a process in a PID namespace of its own, or one that
    // died before it deleted its namespaces, may have had it; a random tag keeps the names apart.
    const std::string tag = fmt_hex32(std::random_device{}());
    a_ = "ovix-test-" + pid + "-" + n + "-" + tag + "-a";
    b_ = "ovix-test-" + pid + "-" + n + "-" + tag + "-b";
    // Interface names have at most 15 characters.
    va_ = "ov" + pid + "s" + n + "a";
    vb_ = "ov" + pid + "s" + n + "b";
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", a_},
        {"netns", "add", b_},
        {"link", "add", va_, "netns", a_, "type", "veth", "peer", "name", vb_, "netns", b_},
        {"-n", a_, "addr", "add", subnet + ".1/24", "dev", va_},
        {"-n", b_, "addr", "add", subnet + ".2/24", "dev", vb_},
        {"-n", a_, "link", "set", va_, "up"},
        {"-n", b_, "link", "set", vb_, "up"},
        {"-n", a_, "link", "set", "lo", "up"},
        {"-n", b_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (!run(step)) return;
    }
  }
  ~NamespacePair() {
    for (const auto& ns : peers_) (void)run_program(ip_, {"netns", "del", ns});
    for (const auto& ns : {a_, b_}) (void)run_program(ip_, {"netns", "del", ns});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  /// Runs `ip` with `args`; false (and `error()` set) when it fails.
  bool run(const std::vector<std::string>& args) {
    auto r = run_program(ip_, args);
    if (r.exit_code == 0) return true;
    error_ = "ip";
    for (const auto& a : args) error_ += " " + a;
    error_ += ": " + r.err;
    return false;
  }
  /// One more namespace joined to a by a veth pair of its own on another network, as a second
  /// device on another port of a host: a gets `subnet`.1/24 on that pair, the new namespace
  /// `subnet`.2/24. A broadcast from a goes out on each of its networks. Returns the new
  /// namespace's name, or "" (and `error()` set) when it could not be made.
  std::string add_peer(const std::string& subnet) {
    const std::string k(1, static_cast<char>('c' + peers_.size() % 20));
    std::string ns = a_.substr(0, a_.size() - 1) + k;
    const std::string near = va_.substr(0, va_.size() - 1) + "t" + k;
    const std::string far = va_.substr(0, va_.size() - 1) + "u" + k;
    if (!run({"netns", "add", ns})) return "";
    peers_.push_back(ns);
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", near, "netns", a_, "type", "veth", "peer", "name", far, "netns", ns},
        {"-n", a_, "addr", "add", subnet + ".1/24", "dev", near},
        {"-n", ns, "addr", "add", subnet + ".2/24", "dev", far},
        {"-n", a_, "link", "set", near, "up"},
        {"-n", ns, "link", "set", far, "up"},
        {"-n", ns, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (!run(step)) return "";
    }
    return ns;
  }
  /// Adds `cidr` to the veth end in namespace b.
  bool add_address_b(const std::string& cidr) {
    return run({"-n", b_, "addr", "add", cidr, "dev", vb_});
  }

  const std::string& error() const { return error_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::filesystem::path& ip() const { return ip_; }

 private:
  std::filesystem::path ip_;
  std::string a_, b_, va_, vb_, error_;
  std::vector<std::string> peers_;
};

/// A namespace pair on `subnet` for a test, or none with `why` set to why the test is skipped:
/// the `ip` program is not installed, this process cannot create network namespaces
/// (`enable_network_namespaces`), or the pair cannot be made.
inline std::unique_ptr<NamespacePair> namespace_pair_for_test(const std::string& subnet,
                                                              std::string& why) {
  const auto ip = find_ip_program();
  if (!ip) {
    why = "the ip program is not installed";
    return nullptr;
  }
  why = enable_network_namespaces();
  if (!why.empty()) return nullptr;
  auto pair = std::make_unique<NamespacePair>(*ip, subnet);
  if (!pair->error().empty()) {
    why = "cannot create network namespaces: " + pair->error();
    return nullptr;
  }
  return pair;
}

/// One network namespace with only its loopback up, deleted at the end: a scan in it has no
/// interface to send on beyond 127.0.0.1. `made()` is false when it could not be made, and
/// `why()` then says why (no `ip`, no way to create network namespaces, `ip` failed).
class LoopbackNamespace {
 public:
  explicit LoopbackNamespace(const std::string& tag)
      : name_("ovix-" + tag + "-" + std::to_string(::getpid())) {
    auto ip = find_ip_program();
    if (!ip) {
      why_ = "the ip program is not installed";
      return;
    }
    why_ = enable_network_namespaces();
    if (!why_.empty()) return;
    ip_ = *ip;
    (void)run_program(ip_, {"netns", "del", name_});
    for (const std::vector<std::string>& step : {std::vector<std::string>{"netns", "add", name_},
                                                 {"-n", name_, "link", "set", "lo", "up"}}) {
      const RunResult r = run_program(ip_, step);
      if (r.exit_code != 0) {
        why_ = "cannot create a network namespace: ip";
        for (const std::string& a : step) why_ += " " + a;
        why_ += ": " + r.err;
        return;
      }
    }
    made_ = true;
  }
  ~LoopbackNamespace() {
    if (!ip_.empty()) (void)run_program(ip_, {"netns", "del", name_});
  }
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

  bool made() const { return made_; }
  /// Why it was not made ("" when it was).
  const std::string& why() const { return why_; }
  /// The `ip` program.
  const std::filesystem::path& ip() const { return ip_; }
  /// The arguments of `ip` that run `program args` inside the namespace.
  std::vector<std::string> inside(const std::filesystem::path& program,
                                  std::vector<std::string> args) const {
    std::vector<std::string> out = {"netns", "exec", name_, program.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

 private:
  std::string name_;
  std::filesystem::path ip_;
  std::string why_;
  bool made_ = false;
};

/// Runs `body` on a new thread that has entered network namespace `ns`; threads it starts stay
/// in it. Returns why it could not enter, or "".
template <class F>
std::string run_in_namespace(const std::string& ns, F body) {
  std::string error;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + ns + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    body();
  });
  t.join();
  return error;
}

}  // namespace ovix::test
