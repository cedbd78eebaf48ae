#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

constexpr std::size_t kMaxHandover = 64 * 1024;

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

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits (at most 3 s) until the owner has read the hand-over and closed its end.
void wait_for_close(int fd) {
    char buf[64];
    for (int i = 0; i < 30; ++i) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
        }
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
    nlohmann::ordered_json j;
    j["cwd"] = h.cwd;
    j["args"] = h.args;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

enum class Connect { HandedOver, Refused, Foreign };

Connect try_handover(const std::filesystem::path& path, const Handover& handover) {
    sockaddr_un addr{};
    if (!make_address(path, addr)) return Connect::Foreign;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connect::Refused;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return Connect::Refused;
    }
    if (!peer_is_same_user(fd)) {
        close(fd);
        return Connect::Foreign;
    }
    write_all(fd, encode(handover));
    shutdown(fd, SHUT_WR);
    wait_for_close(fd);
    close(fd);
    return Connect::HandedOver;
}

struct Client {
    int fd;
    std::string data;
    std::function<void(Handover)>* on_handover;
};

void finish_client(Client* c) {
    auto parsed = nlohmann::json::parse(c->data, nullptr, false);
    Handover h;
    bool ok = parsed.is_object();
    if (ok) {
        if (parsed.contains("cwd") && parsed["cwd"].is_string()) h.cwd = parsed["cwd"].get<std::string>();
        if (parsed.contains("args") && parsed["args"].is_array())
            for (auto& a : parsed["args"])
                if (a.is_string()) h.args.push_back(a.get<std::string>());
    }
    close(c->fd);
    if (ok) (*c->on_handover)(std::move(h));
}

gboolean on_client_io(gint fd, GIOCondition, gpointer user_data) {
    auto* c = static_cast<Client*>(user_data);
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            c->data.append(buf, static_cast<std::size_t>(n));
            if (c->data.size() > kMaxHandover) {
                close(c->fd);
                delete c;
                return G_SOURCE_REMOVE;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        break;  // end of the hand-over, or an error
    }
    finish_client(c);
    delete c;
    return G_SOURCE_REMOVE;
}

gboolean on_listen_io(gint fd, GIOCondition, gpointer user_data) {
    auto* handler = static_cast<std::function<void(Handover)>*>(user_data);
    for (;;) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR) continue;
            return G_SOURCE_CONTINUE;
        }
        if (!peer_is_same_user(client)) {
            close(client);
            continue;
        }
        auto* c = new Client{client, {}, handler};
        g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client_io, c);
    }
}

InstanceClaim claim_locked(const std::filesystem::path& path, const sockaddr_un& addr, const Handover& handover) {
    InstanceClaim claim;
    for (int attempt = 0; attempt < 5; ++attempt) {
        switch (try_handover(path, handover)) {
            case Connect::HandedOver:
                claim.role = InstanceRole::HandedOver;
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

InstanceClaim claim_single_instance(const std::filesystem::path& path, const Handover& handover) {
    InstanceClaim claim;
    sockaddr_un addr{};
    if (!make_address(path, addr)) {
        claim.note = "single-instance socket path too long";
        return claim;
    }
    int lock = take_claim_lock(path);
    claim = claim_locked(path, addr, handover);
    if (lock >= 0) close(lock);
    return claim;
}

void serve_single_instance(int listen_fd, std::function<void(Handover)> on_handover) {
    if (listen_fd < 0) return;
    auto* handler = new std::function<void(Handover)>(std::move(on_handover));  // lives for the process
    g_unix_fd_add(listen_fd, G_IO_IN, on_listen_io, handler);
}

void release_single_instance(const std::filesystem::path& path, const InstanceClaim& claim) {
    if (claim.listen_fd < 0) return;
    struct stat there {};
    if (lstat(path.c_str(), &there) == 0 && there.st_ino == claim.socket_inode) unlink(path.c_str());
    close(claim.listen_fd);
}

}  // namespace platform
