// The command channel of a DevTools session: the commands other tasks queue for the session
// task, and the queue they travel in. Kept apart from codex/cdp_session.hpp, which most of the
// module includes, because a queued call holds its JSON parameters by value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "codex/cdp_session.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace codex {

// A command for the session task. A reply promise that is destroyed unanswered means the
// session ended before answering.
struct CdpCall {
    std::string method;
    Json params;
    std::shared_ptr<std::promise<core::Result<Json>>> reply;
};
struct CdpClose {
    std::shared_ptr<std::promise<void>> done;
};
using CdpCommand = std::variant<CdpCall, CdpClose>;

struct CdpChannelPair;
CdpChannelPair make_cdp_channel();

// The unbounded command channel. Any number of holders may send; the one session task
// receives. Once the receiver has ended (close()), sends fail and queued commands are dropped.
// Made by make_cdp_channel: when the last sender handle goes, receive() ends.
class CdpChannel {
public:
    // Queues the command; false when the receiving task has ended.
    bool send(CdpCommand command);
    // Blocks for the next command; nothing once the channel is closed.
    std::optional<CdpCommand> receive();
    std::optional<CdpCommand> try_receive();
    // Ends the receiving side: later sends fail, queued commands are dropped.
    void close();
    bool closed() const;
    // Waits until the receiving side has ended; false when the limit passed first.
    bool wait_closed(std::chrono::milliseconds limit) const;
    // Called (outside the channel's lock) after each successful send, so an event-driven
    // receiver can wake up.
    void set_notify(std::function<void()> notify);

private:
    friend CdpChannelPair make_cdp_channel();
    void senders_gone();

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<CdpCommand> queue_;
    std::function<void()> notify_;
    bool closed_ = false;
    bool senders_gone_ = false;
};

// The two ends of a new channel: the receiving task's end and a first sender (copy it freely).
struct CdpChannelPair {
    std::shared_ptr<CdpChannel> receiver;
    std::shared_ptr<CdpChannel> sender;
};
CdpChannelPair make_cdp_channel();

}  // namespace codex
