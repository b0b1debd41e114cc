#pragma once

// Namespaces for the tests that mount, or run a program as pid 1, where only root may: root
// makes them as it is; another user becomes root of a user namespace of its own first, where
// the kernel lets an ordinary user make one (as `unshare -r` does). What a user namespace
// never grants (device nodes, immutable files, a second real user) keeps its own skip text.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ovix::test {

/// Why a test that needs the machine's root skips for anyone else.
inline constexpr const char* kDeviceNodeNeedsRoot =
    "making a device node needs the machine's root (a user namespace may not make one)";
inline constexpr const char* kOtherUserPeerNeedsRoot =
    "needs the machine's root to run a peer as a second real user";
inline constexpr const char* kOtherUserFolderNeedsRoot =
    "needs the machine's root to give a folder to a second real user";
inline constexpr const char* kBecomingOtherUserNeedsRoot =
    "needs the machine's root to become a second real user";
inline constexpr const char* kImmutableNeedsRoot =
    "making a file immutable needs the machine's root (CAP_LINUX_IMMUTABLE, which a user "
    "namespace does not grant)";

/// Maps `uid` and `gid` (this process's user and group before it entered a new user namespace)
/// to root of that namespace, and returns "", or returns why not. Groups are denied first, as
/// the kernel asks of a process that maps its own group.
std::string map_to_root(uid_t uid, gid_t gid);

/// Makes this process root of the namespaces `flags` names (CLONE_NEWNS, CLONE_NEWPID, ...)
/// and returns "", or returns why not. For root the namespaces are made as they are; another
/// user's process first enters a user namespace of its own, its user and group mapped to root
/// there. The kernel lets only a process with one thread do so: call it in a forked child.
/// With CLONE_NEWPID, the next child this process forks is pid 1 of the new namespace.
std::string enter_namespaces_as_root(int flags);

/// The options of `unshare` that run a program in the namespaces `options` names ("-m", "-p",
/// ...) as root of them: `options` as they are for root; for another user, and for a process
/// that is only root of the user namespace it entered, a user namespace of its own first
/// ("--map-root-user"), in which the program runs as uid 0.
std::vector<std::string> unshare_as_root(std::vector<std::string> options);

/// "" when `unshare` with `unshare_as_root(options)` can start a program here, or why not (the
/// reason a test gives when it skips). Tried once for each set of options.
std::string unshare_as_root_refused(const std::vector<std::string>& options);

}  // namespace ovix::test
