#include "platform/end_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

namespace kva {

status watch_end_signals(std::function<void(int signal)> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
        any = true;
    }
    if (!any) return {};
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) return fail(os_error_text(rc));
    try {
        std::thread([set, on_signal = std::move(on_signal)] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) == 0) on_signal(sig);
            }
        }).detach();  // waits for the whole run
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the signal watch: ") + e.what());
    }
    return {};
}

}  // namespace kva
