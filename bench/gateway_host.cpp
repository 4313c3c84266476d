// The gateway on its own, without the window: for the client tests (the
// `openai` package) and the gateway benchmark, which measures it as a
// separate process.
//
//   gateway_host [--port N] [--upstream-port P] [--watch-stdin 1]
//
// Prints "listening on PORT" once it serves. With --upstream-port every
// model's server is taken to be the one on P (a stand-in, or a llama-server
// started by hand); otherwise models start on demand as in the program, from
// the data folder under HOME. Runs until it is told to terminate (or, with
// --watch-stdin, until its standard input closes, so that it never outlives
// the test that started it), then stops the model servers it started.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "gateway/gateway.hpp"
#include "models/model_servers.hpp"
#include "platform/allocator.hpp"

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    int upstream_port = -1;
    bool watch_stdin = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--upstream-port") == 0) upstream_port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--watch-stdin") == 0) watch_stdin = std::strcmp(argv[i + 1], "0") != 0;
        else {
            std::fprintf(stderr, "usage: gateway_host [--port N] [--upstream-port P] [--watch-stdin 1]\n");
            return 2;
        }
    }

    // The program's own allocator tuning, so that memory figures are its own.
    kva::cap_allocator_arenas(2);

    // Every thread started from here on leaves these to the waiting main thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto table = std::make_shared<kva::running_model_table>();
    kva::gateway_models models = kva::model_servers_for_gateway(table);
    if (upstream_port >= 0) {
        auto fixed = static_cast<std::uint16_t>(upstream_port);
        models.running_ids = [] { return std::vector<std::string>{}; };
        models.server_port = [fixed](const std::string&) -> kva::result<std::uint16_t> { return fixed; };
    }
    auto started = kva::gateway::start(std::move(models), {.port = port});
    if (!started) {
        std::fprintf(stderr, "gateway failed to start: %s\n", started.error().c_str());
        return 1;
    }
    std::printf("listening on %u\n", static_cast<unsigned>((*started)->port()));
    std::fflush(stdout);

    if (watch_stdin) {
        std::thread([] {
            char buffer[256];
            while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int received = 0;
    sigwait(&stop_signals, &received);

    kva::stop_all_model_servers(*table);
    // Streams may still be in flight: end without waiting for them.
    std::fflush(stdout);
    std::_Exit(0);
}
