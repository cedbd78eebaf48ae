#include "core/runtime.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace core {
namespace {

// Tasks block on the network and on child processes (time-outs up to 45 s), and the balance
// loops, the account sync, the runtime monitor and the page's commands all share the pool: enough
// threads that a few stalled requests never hold back a button press. Idle threads cost nothing.
constexpr std::size_t kPoolThreads = 16;

std::mutex g_mutex;
std::unique_ptr<boost::asio::thread_pool> g_pool;
std::function<void(Task)> g_main_poster;
std::vector<Task> g_main_waiting;  // posted before there was a poster

boost::asio::thread_pool& pool() {
    std::lock_guard lock(g_mutex);
    if (!g_pool) g_pool = std::make_unique<boost::asio::thread_pool>(kPoolThreads);
    return *g_pool;
}

}  // namespace

void spawn(Task task) { boost::asio::post(pool(), std::move(task)); }

void spawn_after(std::chrono::milliseconds delay, Task task) {
    auto& p = pool();
    auto timer = std::make_shared<boost::asio::steady_timer>(p.get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
    });
}

void post_to_main(Task task) {
    std::lock_guard lock(g_mutex);
    // Until the UI thread's loop exists its work waits for it; it never runs on a pool thread.
    if (!g_main_poster) {
        g_main_waiting.push_back(std::move(task));
        return;
    }
    g_main_poster(std::move(task));
}

void set_main_poster(std::function<void(Task)> poster) {
    std::lock_guard lock(g_mutex);
    g_main_poster = std::move(poster);
    if (!g_main_poster) return;
    // Under the lock, so that what waited keeps its place before anything posted from now on.
    for (auto& task : g_main_waiting) g_main_poster(std::move(task));
    g_main_waiting.clear();
}

void sleep_for(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

namespace {

std::unique_ptr<boost::asio::thread_pool> take_pool() {
    std::lock_guard lock(g_mutex);
    return std::move(g_pool);
}

}  // namespace

void shutdown_runtime() {
    if (auto p = take_pool()) p->join();
}

void stop_runtime() {
    if (auto p = take_pool()) {
        p->stop();
        p->join();
    }
}

}  // namespace core
