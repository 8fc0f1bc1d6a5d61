// busport demo: a service component and a client, each holding its own
// DispatcherBusport, talking over the process-wide dispatcher (the built-in
// hub). The program says what happens as it goes.
//
// Build and run it with scripts/demo.
#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "busport/busport.h"

namespace {

using MessagePtr = boost::shared_ptr<LocalMessage>;

const char kInventory[] = "service://inventory";
const char kPlanning[] = "service://planning";  // nobody serves this topic
constexpr const auto& kAgentEvents = RequestTopics::AGENT_EVENT_TOPIC;

// One line of output. Callbacks run on whichever thread publishes, so lines
// may come from two threads.
void say(const std::string& line) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

MessagePtr makeMessage(const std::string& topic, const std::string& type) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    return boost::make_shared<LocalMessage>(properties);
}

// A request carries a private reply topic; the answer is published there.
MessagePtr makeRequest(const std::string& topic, const std::string& type) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    return boost::make_shared<LocalMessage>(properties);
}

// What a request ended with: its status and the reply, if any.
std::string outcome(BusportStatus status, const MessagePtr& reply) {
    std::string text = status == STATUS_OK ? "STATUS_OK" : "STATUS_FAILED";
    if (!reply) {
        return text + ", no reply";
    }
    text += ", reply " + reply->getMessageType();
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
    if (report) {
        text += " carrying " + report->getSerializableType() + " {code " + std::to_string(report->getCode()) + ", \"" +
                report->getMessage() + "\"}";
    }
    return text;
}

std::string secondsSince(std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << elapsed.count() << " s";
    return text.str();
}

// The component: callbacks per address on its own adapter. It answers a
// "Query" by publishing a reply, carrying a StatusReportPayload, to the
// request's reply topic.
class InventoryService {
public:
    InventoryService() {
        busport.registerCallback([](MessagePtr) { say("  service: Restock callback 1 logs the delivery"); },
                                 MessageAddress(kInventory, "Restock"));
        busport.registerCallback([](MessagePtr) { say("  service: Restock callback 2 updates the stock"); },
                                 MessageAddress(kInventory, "Restock"));
        busport.registerCallback([](MessagePtr) { say("  service: Audit callback counts the crates"); },
                                 MessageAddress(kInventory, "Audit"));
        busport.registerCallback([this](MessagePtr request) { answer(request); }, MessageAddress(kInventory, "Query"));
    }

private:
    void answer(const MessagePtr& request) {
        say("  service: Query received, answering on " + request->getReplyTopic());
        MessagePtr reply = makeMessage(request->getReplyTopic(), "QueryResult");
        reply->setPayload(boost::make_shared<StatusReportPayload>(0, "12 crates in stock"));
        busport.send(reply);
    }

    DispatcherBusport busport;
};

}  // namespace

int main() {
    say("A service registers callbacks for Restock (two), Audit and Query on " + std::string(kInventory) + ".");
    InventoryService service;
    DispatcherBusport client;

    say("\n1. One-way messages reach exactly the callbacks of their address, in registration order.");
    say("client: send Restock");
    client.send(makeMessage(kInventory, "Restock"));
    say("client: send Audit");
    client.send(makeMessage(kInventory, "Audit"));
    say("client: send Discontinue (no callback registered for it: nothing runs)");
    client.send(makeMessage(kInventory, "Discontinue"));

    say("\n2. A request that the service answers.");
    BusportStatus status = STATUS_FAILED;
    MessagePtr reply = client.sendAndWait(makeRequest(kInventory, "Query"), 5, status);
    say("client: " + outcome(status, reply));

    say("\n3. A request nobody answers, with a timeout of 1 second.");
    auto start = std::chrono::steady_clock::now();
    reply = client.sendAndWait(makeRequest(kPlanning, "Forecast"), 1, status);
    say("client: after " + secondsSince(start) + ", " + outcome(status, reply));

    say("\n4. A request without time limit, released when the agent announces its shutdown.");
    std::atomic<bool> released{false};
    std::thread agent([&released] {
        DispatcherBusport agentBusport;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        say("agent: publishes AgentShutdown on " + std::string(kAgentEvents));
        // An announcement releases only a request already waiting, so the
        // agent repeats it until the client has let go.
        while (!released.load()) {
            agentBusport.send(makeMessage(kAgentEvents, RequestTopics::AGENT_SHUTDOWN));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    start = std::chrono::steady_clock::now();
    reply = client.sendAndWait(makeRequest(kPlanning, "Forecast"), MessageHandler::NO_TIMEOUT, status);
    released.store(true);
    agent.join();
    say("client: after " + secondsSince(start) + ", " + outcome(status, reply));

    say("\nDone: the adapters unsubscribe from the dispatcher as they are destroyed.");
    return 0;
}
