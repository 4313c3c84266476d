// Downloading a 1 GB model file from a local stand-in hub: the hub client
// against `curl -o` on the same URL, in the same run, plus the growth of
// this process's peak memory while the client downloads.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "models/hf_client.hpp"
#include "platform/process.hpp"
#include "support/stand_in_server.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One decimal gigabyte. Both the streamed body and the tree listing announce it, and the download
// must match it exactly. The MB/s figures divide it by 1e6.
constexpr std::uint64_t file_size = 1'000'000'000;

// The download runs without a window, so this handle drops every event and exit request the client
// sends it.
class quiet_handle final : public kva::app_handle {
public:
    void emit(std::string_view, const kva::ordered_json&) override {}
    void request_exit(int) override {}
};

// ru_maxrss is this process's peak since it started, in KiB on Linux, and it never falls. A
// round's growth therefore counts only memory above every earlier peak, including round one's.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

}  // namespace

int main() {
    // mkdtemp fills in the XXXXXX inside the string's own buffer. HOME then points at that fresh
    // folder, so both downloads land under it and are removed at the end.
    std::string pattern = (fs::temp_directory_path() / "kva-bench-XXXXXX").string();
    fs::path home = ::mkdtemp(pattern.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("HF_TOKEN");

    // Declared before the hub so that it outlives every stream the hub serves.
    const std::string chunk(64 * 1024, 'g');
    kva::test::stand_in_server hub;
    // The wildcard serves any file name, so curl's m.gguf and the client's m0.gguf and m1.gguf all
    // get the same body.
    hub.route("GET", "/o/r/resolve/main/*", [&](const kva::test::recorded_request&) {
        kva::test::stand_in_reply reply;
        reply.content_type = "application/octet-stream";
        reply.announced_length = file_size;
        // Sends 64 KiB chunks and trims the last one. For example, 15258 full chunks make
        // 999,948,288 bytes, and the final chunk is 51,712 bytes. A failed write returns false,
        // which ends the stream early.
        reply.stream = [&](const kva::test::body_writer& write) {
            for (std::uint64_t sent = 0; sent < file_size; sent += chunk.size())
                if (!write(std::string_view(chunk).substr(0, std::min<std::uint64_t>(chunk.size(), file_size - sent))))
                    return false;
            return true;
        };
        return reply;
    });
    // The tree listing gives each round's file its size, which a download must match.
    hub.route("GET", "/api/models/o/r/tree/main", [](const kva::test::recorded_request&) {
        kva::json listing = kva::json::array();
        // There is one name per round, so each round downloads a file that is not yet on disk.
        for (const char* file : {"m0.gguf", "m1.gguf"}) listing.push_back({{"path", file}, {"size", file_size}});
        return kva::test::stand_in_reply::json(listing.dump());
    });
    ::setenv("HF_ENDPOINT", hub.url().c_str(), 1);

    // The sentinel is larger than any real time, so the first round's times always become the
    // best.
    double best_curl = 1e9, best_ours = 1e9;
    long rss_growth = 0;
    quiet_handle handle;
    for (int round = 0; round < 2; ++round) {
        fs::path curl_out = home / "curl.bin";
        auto start = clock_type::now();
        // -f makes curl exit non-zero on an HTTP error status, and -s hides its progress output.
        auto curl = kva::run_to_end({.argv = {"curl", "-s", "-f", "-o", curl_out.string(), hub.url("/o/r/resolve/main/m.gguf")}});
        double curl_s = seconds_since(start);
        if (!curl || curl->code != 0 || fs::file_size(curl_out) != file_size) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        fs::remove(curl_out);

        std::string file = "m" + std::to_string(round) + ".gguf";
        long rss_before = peak_rss_kib();
        start = clock_type::now();
        auto id = kva::download_model_body(handle, "o/r", file);
        double ours_s = seconds_since(start);
        if (!id) {
            std::fprintf(stderr, "download failed: %s\n", id.error().c_str());
            return 1;
        }
        // Keeps the larger rise of the two rounds.
        rss_growth = std::max(rss_growth, peak_rss_kib() - rss_before);
        fs::path downloaded = home / ".kalvoren-agent/models/o/r" / file;
        if (fs::file_size(downloaded) != file_size) {
            std::fprintf(stderr, "download has the wrong size\n");
            return 1;
        }
        fs::remove(downloaded);

        std::printf("round %d: curl -o %.2f s (%.0f MB/s), download_model %.2f s (%.0f MB/s)\n", round + 1, curl_s,
                    file_size / curl_s / 1e6, ours_s, file_size / ours_s / 1e6);
        best_curl = std::min(best_curl, curl_s);
        best_ours = std::min(best_ours, ours_s);
    }
    // The ratio is above 1 when the client beats curl. For example, curl at 2.0 s and the client
    // at 2.4 s give 0.83, which passes the 0.80 goal.
    double ratio = best_curl / best_ours;
    std::printf("throughput of download_model relative to curl -o: %.2f (goal >= 0.80)\n", ratio);
    std::printf("peak memory growth during a download: %ld KiB (buffer 1 MiB)\n", rss_growth);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    // Exits with 2 when the client is too slow, and with 1 when either download failed.
    return ratio >= 0.8 ? 0 : 2;
}
