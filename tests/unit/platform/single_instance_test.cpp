// The single-instance socket against peers that do not play along: silent connections, a flood of
// them, and an owner that never takes the hand-over.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/webview.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// A client that connects and then says nothing; -1 when the owner's queue stayed full.
int silent_peer(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        const int err = errno;
        close(fd);
        if (err != EAGAIN) return -1;
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

// Whether the owner has closed this peer's connection.
bool dropped(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A primary instance serving its socket, recording the hand-overs it delivers on the main loop.
struct Owner {
    testsupport::TempDir dir;
    fs::path path = dir / "si.sock";
    platform::InstanceClaim claim;
    std::mutex mutex;
    std::vector<platform::Handover> delivered;

    Owner() {
        claim = platform::claim_single_instance(path, {});
        EXPECT_EQ(claim.role, platform::InstanceRole::Primary);
        EXPECT_GE(claim.listen_fd, 0) << claim.note;
        platform::serve_single_instance(claim.listen_fd, [this](platform::Handover h) {
            std::lock_guard lock(mutex);
            delivered.push_back(std::move(h));
        });
    }
    ~Owner() { platform::release_single_instance(path, claim); }

    // A second launch, run beside the main loop that delivers its hand-over.
    platform::InstanceClaim launch(const std::string& arg, std::chrono::milliseconds wait = 5s) {
        auto second = std::async(std::launch::async, [&] {
            return platform::claim_single_instance(path, {"/somewhere", {arg}}, wait);
        });
        platform::pump_main_loop([&] { return second.wait_for(0s) == std::future_status::ready; }, wait + 5s);
        return second.get();
    }
    bool wait_delivered(std::size_t count) {
        return platform::pump_main_loop(
            [&] {
                std::lock_guard lock(mutex);
                return delivered.size() >= count;
            },
            5s);
    }
};

TEST(SingleInstance, ASilentPeerNeitherHoldsTheOwnerNorStaysConnected) {
    Owner owner;
    const int silent = silent_peer(owner.path);
    ASSERT_GE(silent, 0);

    const auto start = std::chrono::steady_clock::now();
    auto second = owner.launch("file.txt");
    EXPECT_EQ(second.role, platform::InstanceRole::HandedOver) << second.note;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not held until the silent peer goes
    ASSERT_TRUE(owner.wait_delivered(1));
    EXPECT_EQ(owner.delivered[0].cwd, "/somewhere");
    EXPECT_EQ(owner.delivered[0].args, std::vector<std::string>{"file.txt"});

    // The silent peer is dropped after a short while.
    EXPECT_TRUE(testsupport::wait_until([&] { return dropped(silent); }, 5s));
    close(silent);
}

TEST(SingleInstance, AFloodOfSilentPeersUsesFewDescriptorsAndLaunchesStillHandOver) {
    Owner owner;
    const int before = open_descriptors();
    std::vector<int> peers;
    for (int i = 0; i < 3000; ++i) {
        int fd = silent_peer(owner.path);
        if (fd >= 0) peers.push_back(fd);
    }
    ASSERT_GT(peers.size(), 1000u);
    // The owner keeps a few of them waiting, never one descriptor per peer.
    const int owner_side = open_descriptors() - before - static_cast<int>(peers.size());
    EXPECT_LE(owner_side, 20);

    auto second = owner.launch("during-flood");
    EXPECT_EQ(second.role, platform::InstanceRole::HandedOver) << second.note;
    ASSERT_TRUE(owner.wait_delivered(1));
    EXPECT_EQ(owner.delivered[0].args, std::vector<std::string>{"during-flood"});
    for (int fd : peers) close(fd);
}

// An instance holds the socket but never takes the hand-over (hung, or an impostor of this user):
// the launch says so within its wait instead of ending as if it had handed over, and leaves the
// socket where it is.
TEST(SingleInstance, AHandOverNobodyTakesIsReportedInTime) {
    testsupport::TempDir dir;
    const fs::path path = dir / "si.sock";
    int holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);  // accepts nothing; its queue fills up

    std::vector<int> queued;
    for (bool full : {false, true}) {  // the owner's queue with room, and full (connects would block)
        SCOPED_TRACE(full ? "queue full" : "queue with room");
        while (full) {
            int fd = silent_peer(path);
            if (fd < 0) break;
            queued.push_back(fd);
        }
        const auto start = std::chrono::steady_clock::now();
        auto claim = platform::claim_single_instance(path, {"/x", {}}, 1s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(claim.role, platform::InstanceRole::Unanswered);
        EXPECT_NE(claim.note.find("did not take the hand-over"), std::string::npos) << claim.note;
        EXPECT_LT(took, 3s);
        EXPECT_EQ(claim.listen_fd, -1);
        EXPECT_TRUE(fs::exists(path));
    }
    for (int fd : queued) close(fd);
    close(holder);
}

}  // namespace
