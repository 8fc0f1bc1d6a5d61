// StopSignal: Ctrl-C (SIGINT) and SIGTERM as a flag that the tap's loops
// look at between waits. The handler only sets the flag, the one thing a
// signal handler may safely do here; the summary and the cleanup run on the
// main thread after its loop sees it.
//
// Thread safety: install() once, on the main thread, before other threads
// start; requested() from any thread.
#ifndef BUSPORT_TOOLS_TAP_STOPSIGNAL_H
#define BUSPORT_TOOLS_TAP_STOPSIGNAL_H

namespace busport_tap {

class StopSignal {
public:
    static void install();
    static bool requested();
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_STOPSIGNAL_H
