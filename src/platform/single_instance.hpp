// One running instance per user: the first launch listens on a Unix socket in /tmp; a later
// launch connects, hands over its working folder and arguments, waits for the first instance to
// acknowledge them, and exits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "/tmp/" + the identifier with every '.' and '-' replaced by '_' + "_si.sock".
std::filesystem::path single_instance_socket_path(std::string_view identifier);

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
};

enum class InstanceRole {
    Primary,     // this process owns the socket (or runs without one, see `note`)
    HandedOver,  // another instance of this user took the hand-over: exit now
    Unanswered,  // an instance holds the socket but did not take the hand-over in time (`note`)
};

// How long a launch waits for the running instance to take its hand-over.
inline constexpr std::chrono::milliseconds kHandoverWait{5000};

struct InstanceClaim {
    InstanceRole role = InstanceRole::Primary;
    int listen_fd = -1;  // the owned socket, -1 when running without one
    unsigned long long socket_inode = 0;  // the socket file this process bound
    std::string note;    // why there is no socket (for standard error), empty otherwise
};

// Becomes the primary instance at `path`, or hands `handover` to the instance that owns it and
// waits (at most `wait`) until that instance acknowledges it. A socket nobody listens on (left by
// a crashed run) is removed and bound again; one whose owner accepts but does not acknowledge in
// time is left alone and gives Unanswered. The socket is created owner-only, and both sides check
// that the peer runs under the same user id; a socket owned by someone else is never used. Call
// before any thread is started (it sets the umask around bind).
InstanceClaim claim_single_instance(const std::filesystem::path& path, const Handover& handover,
                                    std::chrono::milliseconds wait = kHandoverWait);

// Serves hand-overs on a thread of its own, so that they are acknowledged even while the main
// loop is busy starting up; `on_handover` then runs on the main loop for each complete hand-over
// from a peer of the same user. A peer that has not completed its hand-over within a short time
// is dropped, and at most a few are kept waiting at once (the oldest goes first), so silent or
// flooding peers can neither hold the instance nor use up its descriptors.
void serve_single_instance(int listen_fd, std::function<void(Handover)> on_handover);

// Stops serving, closes the socket and removes its file if it is still the one this process bound.
void release_single_instance(const std::filesystem::path& path, const InstanceClaim& claim);

}  // namespace platform
