// Responder: a service on the process-wide dispatcher that answers every
// message published to its topic with a "Reply" on the message's reply
// topic: inside the delivery (so on the publishing thread, within its
// publish call) or from a thread of its own. It keeps the requests it got
// and the replies it made.
//
// It subscribes in its constructor, through the dispatcher installed then,
// and ends its subscriptions first thing in its destructor, so that no
// delivery runs while it goes; then its thread stops. Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_RESPONDER_H
#define BUSPORT_TESTS_SUPPORT_RESPONDER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/support/MakeMessage.h"

namespace busport_test {

class Responder : public IMessageSink {
public:
    using Message = boost::shared_ptr<LocalMessage>;
    enum Mode { InsideDelivery, OwnThread };

    Responder(const std::string& topic, Mode mode) : mode_(mode) {
        if (mode_ == OwnThread) {
            worker_ = std::thread([this] { serve(); });
        }
        MessageDispatcher::getInstance()->subscribe(this, topic);
    }
    ~Responder() override {
        endSubscriptions();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void receiveMessage(Message request) override {
        const Message reply = makeMessage(request->getReplyTopic(), "Reply");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            replies_.push_back(reply);
            if (mode_ == OwnThread) {
                queue_.push_back(reply);
            }
        }
        if (mode_ == InsideDelivery) {
            MessageDispatcher::getInstance()->publish(reply);
        } else {
            changed_.notify_all();
        }
    }

    std::vector<Message> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Message> replies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }

private:
    // The worker of OwnThread: publishes the queued replies in order, until
    // the destructor stops it.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            const Message reply = queue_.front();
            queue_.pop_front();
            lock.unlock();
            MessageDispatcher::getInstance()->publish(reply);
            lock.lock();
        }
    }

    const Mode mode_;
    // mutex_ protects the following state.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Message> queue_;
    std::vector<Message> requests_;
    std::vector<Message> replies_;
    std::thread worker_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_RESPONDER_H
