#include "platform/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include "core/json.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHandover = 64 * 1024;
// A launch sends its whole hand-over right after connecting; a peer that takes longer is not one.
constexpr std::chrono::milliseconds kPeerDeadline{2000};
// Peers kept waiting at once; a new one beyond this pushes out the oldest.
constexpr std::size_t kMaxPending = 16;
// The first instance's answer once it has taken a hand-over.
constexpr std::string_view kAck = "ok\n";

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Writes all of `data` to a non-blocking socket before the deadline.
bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, ms_until(deadline));
            continue;
        }
        return false;
    }
    return true;
}

// Reads until the owner acknowledges the hand-over; false when it closes without doing so or the
// deadline passes first.
bool wait_for_ack(int fd, Clock::time_point deadline) {
    std::string got;
    char buf[16];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() >= kAck.size()) return got.compare(0, kAck.size(), kAck) == 0;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, ms_until(deadline));
    }
}

// Launches that start at the same moment take turns at the claim, so two of them cannot both
// find the socket stale and each replace the other's. The lock is an abstract-namespace socket
// named after the path: no file, and it goes away with its process. Without it (name too long,
// or held too long by someone else) the claim goes on unlocked.
int take_claim_lock(const std::filesystem::path& path) {
    const std::string name = path.native() + ".lock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
        int err = errno;
        close(fd);
        if (err != EADDRINUSE) return -1;
        poll(nullptr, 0, 20);
    }
    return -1;
}

std::string encode(const Handover& h) {
    core::Json j;
    j["cwd"] = h.cwd;
    j["args"] = h.args;
    return j.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

enum class Connect { HandedOver, Refused, Foreign, Unanswered };

// Connects without blocking: a listener whose queue is full (an owner that does not accept) is
// waited for until the deadline, never for ever.
Connect try_handover(const std::filesystem::path& path, const Handover& handover, Clock::time_point deadline) {
    sockaddr_un addr{};
    if (!make_address(path, addr)) return Connect::Foreign;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Connect::Refused;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && Clock::now() < deadline) {
            poll(nullptr, 0, 20);
            continue;
        }
        const bool busy = errno == EAGAIN;
        close(fd);
        return busy ? Connect::Unanswered : Connect::Refused;
    }
    if (!peer_is_same_user(fd)) {
        close(fd);
        return Connect::Foreign;
    }
    bool taken = write_all(fd, encode(handover), deadline);
    if (taken) {
        shutdown(fd, SHUT_WR);
        taken = wait_for_ack(fd, deadline);
    }
    close(fd);
    return taken ? Connect::HandedOver : Connect::Unanswered;
}

std::optional<Handover> parse_handover(const std::string& data) {
    auto parsed = core::read_json(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Handover h;
    h.cwd = core::json_string(*parsed, "cwd");
    if (const core::Json* args = core::json_get(*parsed, "args"); args && args->is_array())
        for (const auto& a : *args)
            if (a.is_string()) h.args.push_back(a.get<std::string>());
    return h;
}

struct Delivery {
    std::shared_ptr<std::function<void(Handover)>> handler;
    Handover handover;
};

gboolean deliver_on_main_loop(gpointer data) {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
    (*d->handler)(std::move(d->handover));
    return G_SOURCE_REMOVE;
}

// The serving thread of one listening socket.
class Server {
public:
    Server(int listen_fd, std::function<void(Handover)> handler)
        : listen_fd_(listen_fd), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          handler_(std::make_shared<std::function<void(Handover)>>(std::move(handler))) {
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        if (stop_fd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        for (auto& p : pending_) close(p.fd);
        if (stop_fd_ >= 0) close(stop_fd_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    struct Peer {
        int fd;
        Clock::time_point deadline;
        std::string data;
    };

    void run() {
        if (stop_fd_ < 0) return;
        Clock::time_point accept_paused_until{};
        for (;;) {
            const auto now = Clock::now();
            const bool accepting = now >= accept_paused_until;
            std::vector<pollfd> fds;
            fds.push_back({stop_fd_, POLLIN, 0});
            fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
            for (const auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
            // With no peer to time out and accepting, nothing is due: sleep until something arrives.
            const bool idle = pending_.empty() && accepting;
            Clock::time_point wake = now + std::chrono::seconds(1);
            for (const auto& p : pending_) wake = std::min(wake, p.deadline);
            if (!accepting) wake = std::min(wake, accept_paused_until);
            int r = poll(fds.data(), fds.size(), idle ? -1 : ms_until(wake) + 1);
            if (r < 0 && errno != EINTR) return;
            if (fds[0].revents) return;

            // Peers first: a launch's hand-over is already waiting when it is accepted, and is
            // taken before the next round of accepts could push it out.
            std::vector<int> readable;
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) readable.push_back(fds[i].fd);
            for (int fd : readable) read_peer(fd);
            if (fds[1].revents && !accept_peers()) accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
            drop_expired();
        }
    }

    // Takes a few new peers; false when the process is out of descriptors for now.
    bool accept_peers() {
        for (std::size_t i = 0; i < kMaxPending / 2; ++i) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
            }
            if (!peer_is_same_user(fd)) {
                close(fd);
                continue;
            }
            if (pending_.size() >= kMaxPending) {
                close(pending_.front().fd);
                pending_.pop_front();
            }
            pending_.push_back({fd, Clock::now() + kPeerDeadline, {}});
        }
        return true;
    }

    void read_peer(int fd) {
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Peer& p) { return p.fd == fd; });
        if (it == pending_.end()) return;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                it->data.append(buf, static_cast<std::size_t>(n));
                if (it->data.size() > kMaxHandover) break;  // no hand-over is that large
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
            if (n == 0) finish(*it);
            break;
        }
        close(it->fd);
        pending_.erase(it);
    }

    // The whole hand-over has arrived: acknowledge it, then let the main loop act on it.
    void finish(const Peer& peer) {
        auto handover = parse_handover(peer.data);
        if (!handover) return;
        [[maybe_unused]] auto sent = ::send(peer.fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver_on_main_loop, new Delivery{handler_, std::move(*handover)},
                        nullptr);
    }

    void drop_expired() {
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->deadline <= now) {
                close(it->fd);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    int listen_fd_;
    int stop_fd_;
    std::shared_ptr<std::function<void(Handover)>> handler_;
    std::deque<Peer> pending_;  // in arrival order
    std::thread thread_;
};

std::mutex g_servers_mutex;
std::map<int, std::unique_ptr<Server>> g_servers;  // by listening socket

InstanceClaim claim_locked(const std::filesystem::path& path, const sockaddr_un& addr, const Handover& handover,
                           std::chrono::milliseconds wait) {
    InstanceClaim claim;
    const auto deadline = Clock::now() + wait;
    for (int attempt = 0; attempt < 5; ++attempt) {
        switch (try_handover(path, handover, deadline)) {
            case Connect::HandedOver:
                claim.role = InstanceRole::HandedOver;
                return claim;
            case Connect::Unanswered:
                claim.role = InstanceRole::Unanswered;
                claim.note = "the running instance (socket " + path.string() + ") did not take the hand-over within " +
                             std::to_string(wait.count() / 1000) + " s";
                return claim;
            case Connect::Foreign:
                claim.note = "single-instance socket " + path.string() + " belongs to another user";
                return claim;
            case Connect::Refused:
                break;
        }
        // Nobody answers: a socket left by an earlier run is ours to replace; anything else is not.
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
                claim.note = "single-instance path " + path.string() + " is not a socket of this user";
                return claim;
            }
            unlink(path.c_str());
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            claim.note = std::string("single-instance socket: ") + std::strerror(errno);
            return claim;
        }
        mode_t old_mask = umask(0177);
        int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        int bind_err = errno;
        umask(old_mask);
        if (rc == 0 && listen(fd, 8) == 0) {
            claim.listen_fd = fd;
            struct stat bound {};
            if (lstat(path.c_str(), &bound) == 0) claim.socket_inode = bound.st_ino;
            return claim;
        }
        close(fd);
        if (rc != 0 && bind_err == EADDRINUSE) continue;  // another launch just bound it: hand over
        claim.note = std::string("single-instance socket: ") + std::strerror(rc != 0 ? bind_err : errno);
        return claim;
    }
    claim.note = "single-instance socket is busy";
    return claim;
}

}  // namespace

std::filesystem::path single_instance_socket_path(std::string_view identifier) {
    std::string name(identifier);
    for (char& ch : name)
        if (ch == '.' || ch == '-') ch = '_';
    return std::filesystem::path("/tmp") / (name + "_si.sock");
}

InstanceClaim claim_single_instance(const std::filesystem::path& path, const Handover& handover,
                                    std::chrono::milliseconds wait) {
    InstanceClaim claim;
    sockaddr_un addr{};
    if (!make_address(path, addr)) {
        claim.note = "single-instance socket path too long";
        return claim;
    }
    int lock = take_claim_lock(path);
    claim = claim_locked(path, addr, handover, wait);
    if (lock >= 0) close(lock);
    return claim;
}

void serve_single_instance(int listen_fd, std::function<void(Handover)> on_handover) {
    if (listen_fd < 0) return;
    std::lock_guard lock(g_servers_mutex);
    if (g_servers.count(listen_fd)) return;
    g_servers[listen_fd] = std::make_unique<Server>(listen_fd, std::move(on_handover));
}

void release_single_instance(const std::filesystem::path& path, const InstanceClaim& claim) {
    if (claim.listen_fd < 0) return;
    std::unique_ptr<Server> server;
    {
        std::lock_guard lock(g_servers_mutex);
        if (auto it = g_servers.find(claim.listen_fd); it != g_servers.end()) {
            server = std::move(it->second);
            g_servers.erase(it);
        }
    }
    server.reset();  // the serving thread has ended before the socket goes
    struct stat there {};
    if (lstat(path.c_str(), &there) == 0 && there.st_ino == claim.socket_inode) unlink(path.c_str());
    close(claim.listen_fd);
}

}  // namespace platform
