// The main of every test program. Programs without a real UI loop get a stand-in: one thread that
// runs the tasks handed to the UI thread in order, as the program's main loop does (a test that
// opens a real display installs the real loop's poster over it). After the tests the runtime is
// stopped in order, so that no pool task of a test is still running while the process destroys
// its statics.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"

namespace {

class StandInUiThread {
public:
    // Returns once the thread runs: a test may restrict the process (its open-file limit, say)
    // right away, and the thread's start must not fall into that.
    StandInUiThread() : thread_([this] { run(); }) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return started_; });
    }
    ~StandInUiThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(core::Task task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        started_ = true;
        wake_.notify_all();
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping, and nothing left
            core::Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<core::Task> tasks_;
    bool started_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int status = 0;
    {
        StandInUiThread ui;
        core::set_main_poster([&ui](core::Task task) { ui.post(std::move(task)); });
        status = RUN_ALL_TESTS();
        core::stop_runtime();
        core::set_main_poster({});
    }
    return status;
}
