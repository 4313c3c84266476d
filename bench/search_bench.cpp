// The agent's `search` and `find_files` against grep -rF and find -iname over
// the same generated tree (about 20000 files, 300 MB), in the same run.
//
//   search_bench [folder]
//
// Without a folder the tree is generated in a temporary folder and removed
// afterwards; with one, it is generated there once and reused by later runs.
// Each program runs once to warm the page cache, then the best of five runs
// is compared. Prints the times and the ratios; exits with 1 when one of our
// tools was slower than its counterpart.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/projects.hpp"
#include "platform/process.hpp"
#include "workspace/agent_tools.hpp"

namespace fs = std::filesystem;
using namespace kva;

namespace {

constexpr int folders = 200;
constexpr int files_per_folder = 100;
constexpr size_t average_file_bytes = 15000;

// A small deterministic generator, so every run measures the same tree.
struct generator {
    unsigned long long state = 0x9e3779b97f4a7c15ULL;
    unsigned next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state >> 11);
    }
};

const char* const words[] = {
    "let",     "const",  "return", "function", "value",  "index", "buffer", "result", "error",  "string",
    "struct",  "if",     "else",   "for",      "while",  "match", "self",   "config", "handle", "request",
    "0",       "1",      "42",     "=",        "==",     "+",     "(",      ")",      "{",      "}",
    "size_t",  "auto",   "impl",   "pub",      "static", "void",  "int",    "char",   "data",   "path",
};

std::string source_text(generator& g, size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text.append(g.next() % 4 * 4, ' ');
        for (unsigned n = 2 + g.next() % 10; n > 0; --n) {
            text += words[g.next() % std::size(words)];
            text += ' ';
        }
        text.back() = '\n';
    }
    return text;
}

void generate_tree(const fs::path& root) {
    generator g;
    const char* const names[] = {"util", "main", "parser", "view", "model", "store", "client", "test", "io", "net"};
    for (int d = 0; d < folders; ++d) {
        fs::path folder = root / ("pkg" + std::to_string(d / 20)) / ("mod" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < files_per_folder; ++f) {
            size_t bytes = average_file_bytes / 2 + g.next() % average_file_bytes;
            std::string name = std::string(names[g.next() % std::size(names)]) + "_" + std::to_string(f) +
                               (f % 3 == 0 ? ".rs" : f % 3 == 1 ? ".ts" : ".c");
            std::ofstream(folder / name, std::ios::binary) << source_text(g, bytes);
        }
    }
    std::ofstream(root / ".generated") << "done\n";
}

double best_of(int runs, const std::function<void()>& work) {
    double best = 1e100;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void run_program(const std::vector<std::string>& argv) {
    process_spec launch;
    launch.argv = argv;
    auto run = run_to_end(launch, 4096);
    if (!run) std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), run.error().c_str());
}

bool compare(const char* ours, const char* theirs, const std::function<void()>& our_run,
             const std::function<void()>& their_run) {
    our_run();
    their_run();  // warm-up of both
    double our_ms = best_of(5, our_run);
    double their_ms = best_of(5, their_run);
    double ratio = our_ms / their_ms;
    std::printf("%-12s %9.1f ms   %-16s %9.1f ms   ratio %.2f  %s\n", ours, our_ms, theirs, their_ms, ratio,
                ratio <= 1.0 ? "ok" : "SLOWER");
    return ratio <= 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path temp_home = fs::temp_directory_path() / ("kva-search-bench-" + std::to_string(::getpid()));
    fs::create_directories(temp_home);
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", temp_home.c_str(), 1);

    bool keep = argc > 1;
    fs::path root = keep ? fs::path(argv[1]) : temp_home / "tree";
    if (!fs::exists(root / ".generated")) {
        std::printf("generating %d files in %s ...\n", folders * files_per_folder, root.c_str());
        generate_tree(root);
    }
    root = fs::canonical(root);
    auto project = add_project(root.string());
    if (!project) {
        std::fprintf(stderr, "cannot add the tree as a workspace: %s\n", project.error().c_str());
        return 2;
    }
    std::uintmax_t bytes = 0;
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) bytes += entry.file_size();
    std::printf("tree: %s, %.0f MB\n", root.c_str(), static_cast<double>(bytes) / 1e6);

    const std::string literal = "kalvoren_no_such_literal";
    auto search = [&] {
        auto hits = search_tool(project->id, literal);
        if (!hits || *hits != "no matches") std::fprintf(stderr, "unexpected search answer\n");
    };
    auto grep = [&] { run_program({"grep", "-rF", "--", literal, root.string()}); };
    auto find_ours = [&] {
        if (!find_files_tool(project->id, "PARSER_1")) std::fprintf(stderr, "find_files failed\n");
    };
    auto find_theirs = [&] { run_program({"find", root.string(), "-iname", "*parser_1*"}); };

    bool fast = compare("search", "grep -rF", search, grep);
    fast = compare("find_files", "find -iname", find_ours, find_theirs) && fast;

    fs::remove_all(temp_home);
    return fast ? 0 : 1;
}
