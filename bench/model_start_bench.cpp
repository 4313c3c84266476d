// How much `start_model` adds to starting llama-server: the time from the
// server's first healthy answer (seen by a watcher that asks "/health" every
// half millisecond from the moment the server has a port) to the call's
// return, so the noise between two separate starts never enters it. For
// scale it also prints the whole start against what a user's script does --
// spawn the same program with the same arguments and settings and poll
// "/health" every 2 ms until it answers -- in alternating order round after
// round, with the tiny test model. The answer should come within 50 ms of
// the server becoming healthy.
//
// Needs KVA_TEST_LLAMA_SERVER and KVA_TEST_TINY_MODEL:
//   eval "$(tests/tools/prepare_model_tools.sh)" && build/bench/model_start_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/settings.hpp"
#include "models/model_servers.hpp"
#include "platform/sockets.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool healthy(std::uint16_t port) {
    kva::http_request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeout = 2s;
    return kva::http_agent().send(request).has_value();
}

// Spawns llama-server as the native backend would and polls until healthy.
double by_hand_ms(const std::string& program, const fs::path& model, std::chrono::milliseconds interval) {
    auto begin = clock_type::now();
    std::uint16_t port = kva::free_loopback_port().value_or(18000);
    kva::child_launch launch;
    launch.argv = {program};
    for (auto& arg : kva::native_server_args(model.string(), port, kva::load_settings(), "tiny.gguf")) launch.argv.push_back(arg);
    launch.in = launch.out = launch.err = kva::stdio::null;
    auto child = kva::child_process::spawn(launch);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().c_str());
        std::exit(1);
    }
    while (!healthy(port)) std::this_thread::sleep_for(interval);
    double ms = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
    (void)child->kill_group();
    (void)child->wait();
    return ms;
}

struct start_times {
    double whole_ms = 0;  // the call, from its start to its return
    double added_ms = 0;  // from the server's first healthy answer to the return
};

start_times through_start_model(kva::running_model_table& table) {
    std::atomic<bool> stop{false};
    // The watcher's first healthy answer, as ticks of the clock (0: none yet).
    std::atomic<clock_type::rep> first_healthy{0};
    std::thread watcher([&] {
        while (!stop) {
            if (auto port = table.port_of("tiny.gguf"); port && healthy(*port)) {
                first_healthy = clock_type::now().time_since_epoch().count();
                return;
            }
            std::this_thread::sleep_for(500us);
        }
    });
    auto begin = clock_type::now();
    auto port = kva::start_model_server(table, "tiny.gguf");
    auto returned = clock_type::now();
    if (!port) {
        std::fprintf(stderr, "start_model failed: %s\n", port.error().c_str());
        std::exit(1);
    }
    // The watcher may be mid-probe when the call returns: its answer still counts.
    while (!first_healthy && clock_type::now() - returned < 5s) std::this_thread::sleep_for(100us);
    stop = true;
    watcher.join();
    kva::stop_model_server(table, "tiny.gguf");
    auto ms = [](clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    if (!first_healthy) return {ms(returned - begin), ms(returned - begin)};
    clock_type::time_point healthy_at{clock_type::duration(first_healthy.load())};
    return {ms(returned - begin), std::max(0.0, ms(returned - healthy_at))};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const char* program = std::getenv("KVA_TEST_LLAMA_SERVER");
    const char* model = std::getenv("KVA_TEST_TINY_MODEL");
    if (!program || !model) {
        std::fprintf(stderr,
                     "set KVA_TEST_LLAMA_SERVER and KVA_TEST_TINY_MODEL: "
                     "eval \"$(tests/tools/prepare_model_tools.sh)\"\n");
        return 1;
    }
    ::setenv("LLAMA_ARG_THREADS", "2", 0);

    std::string pattern = (fs::temp_directory_path() / "kva-start-bench-XXXXXX").string();
    fs::path home = ::mkdtemp(pattern.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    kva::Settings settings = kva::default_settings();
    settings.llama_server = program;
    settings.gpu = false;
    if (!kva::save_settings(settings)) return 1;
    fs::path model_path = kva::models_dir() / "tiny.gguf";
    fs::copy_file(model, model_path);

    kva::running_model_table table;
    constexpr int rounds = 15;
    constexpr auto hand_poll = 2ms;
    std::vector<double> hand, ours, added_each;
    for (int i = 0; i < rounds; ++i) {
        // Alternating which side goes first cancels any drift over the run.
        if (i % 2 == 0) hand.push_back(by_hand_ms(program, model_path, hand_poll));
        start_times t = through_start_model(table);
        ours.push_back(t.whole_ms);
        added_each.push_back(t.added_ms);
        if (i % 2 == 1) hand.push_back(by_hand_ms(program, model_path, hand_poll));
    }
    double added = median(added_each);
    std::printf("start to healthy, median of %d interleaved rounds (tiny model):\n", rounds);
    std::printf("  by hand, polling /health every %lld ms: %8.1f ms\n", static_cast<long long>(hand_poll.count()), median(hand));
    std::printf("  start_model:                          %8.1f ms\n", median(ours));
    std::printf("  first healthy answer -> start_model's return: %8.1f ms (target: under 50 ms) -> %s\n", added,
                added < 50 ? "ok" : "OVER");
    std::printf("  ratio start_model / by hand:          %8.2f\n", median(ours) / median(hand));

    std::error_code ignored;
    fs::remove_all(home, ignored);
    return added < 50 ? 0 : 2;
}
