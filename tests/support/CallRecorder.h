// CallRecorder: callbacks for tests that record their names in `calls`, in
// the order they run, and may then act, so that a test sees which callbacks
// a delivery ran. A fixture derives from it. Not thread-safe: the callbacks
// run on the test's thread; the recorder must outlive them.
#ifndef BUSPORT_TESTS_SUPPORT_CALLRECORDER_H
#define BUSPORT_TESTS_SUPPORT_CALLRECORDER_H

#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/registry/MessageCallback.h"

namespace busport_test {

class CallRecorder {
public:
    using Calls = std::vector<std::string>;

    // A callback that records `name`, then runs `action`.
    MessageCallback callback(const std::string& name, std::function<void()> action = {}) {
        return [this, name, action](boost::shared_ptr<LocalMessage>) {
            calls.push_back(name);
            if (action) {
                action();
            }
        };
    }

    Calls calls;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_CALLRECORDER_H
