#include "platform/end_signals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

namespace kva {
namespace {

// The write end of the pipe the handler reports on (set once, before the
// handler is installed).
int signal_pipe_write = -1;

// Runs on whichever thread the signal lands on: only an async-signal-safe
// write of the signal's number, which the watching thread reads.
void on_end_signal(int signal) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(signal_pipe_write, &number, 1);
    errno = saved;
}

}  // namespace

// A handler rather than a blocked mask and sigwait: the mask is per thread,
// and the libraries' own threads (the web engine's among them) may change
// theirs; a handler is the process's, whichever thread takes the signal.
status watch_end_signals(std::function<void(int signal)> on_signal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
    signal_pipe_write = fds[1];
    try {
        std::thread([read_end = fds[0], on_signal = std::move(on_signal)] {
            for (;;) {
                unsigned char number = 0;
                ssize_t n = ::read(read_end, &number, 1);
                if (n == 1) on_signal(number);
                else if (n == 0 || errno != EINTR) return;
            }
        }).detach();  // waits for the whole run
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the signal watch: ") + e.what());
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_end_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(sig, &action, nullptr) != 0) return fail(last_os_error_text());
    }
    return {};
}

}  // namespace kva
