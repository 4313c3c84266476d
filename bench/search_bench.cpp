// The agent's `search` and `find_files` against the tools a user would reach
// for over the same tree: grep -rF (and ripgrep, rg -F, when it is
// installed: `apt-get install ripgrep`; it is a yardstick, not a dependency)
// and find -iname.
//
//   search_bench [folder]
//
// The tree (about 20000 files, 300 MB) is source-like text that uses every
// letter: identifiers made of common code words, keywords, comments, string
// literals. Without a folder it is generated in a temporary folder and removed
// afterwards; with one, it is generated there once and reused by later runs.
//
// Several literals are searched: some that occur nowhere (so every file is
// read and scanned), one that occurs in a few files (the whole tree, few
// hits) and one that occurs in most files (the tool stops at 100 hits, so it
// is compared with `grep | head -100`, which stops grep at its 101st line).
// Every side runs once to warm the page cache; then the sides run in turns,
// round after round, and each side's median is compared. All figures come
// from this one run. Exits with 1 when one of our tools was slower than
// grep or find.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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
constexpr int rounds = 7;
const char* const rare_marker = "TODO(kalvoren): retune";  // put in about one file in 500

// A small deterministic generator, so every run measures the same tree.
struct generator {
    unsigned long long state = 0x9e3779b97f4a7c15ULL;
    unsigned next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state >> 11);
    }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[next() % N];
    }
};

// Words of real code: every letter of the alphabet occurs, the rare ones
// (j, k, q, v, x, z) about as often as they do in source files.
const char* const code_words[] = {
    "value",  "index", "buffer", "result", "error", "string", "config", "handle", "request", "response", "data",   "path",
    "file",   "name",  "key",    "kind",   "block", "lock",   "task",   "queue",  "query",   "json",     "object", "max",
    "min",    "size",  "zero",   "lazy",   "vec",   "visit",  "walk",   "work",   "item",    "list",     "map",    "node",
    "tree",   "parse", "token",  "check",  "count", "offset", "length", "next",   "prev",    "child",    "parent", "state",
    "event",  "flag",  "mutex",  "thread", "pool",  "job",    "hash",   "text",   "line",    "byte",     "width",  "height",
    "format", "print", "write",  "read",   "open",  "close",  "socket", "client", "server",  "timeout",
};
const char* const keywords[] = {
    "let",  "const", "return", "fn",   "if",  "else", "for",    "while", "match", "struct",
    "impl", "pub",   "static", "void", "int", "auto", "size_t", "bool",  "use",   "mod",
};
const char* const operators[] = {"=", "==", "!=", "+", "-", "*", "&&", "||", "->", "::", "<", ">", "+="};
const char* const prose[] = {
    "the",   "a",       "of",      "to",   "is",    "when", "this",    "that",  "keeps", "every", "before",
    "after", "quickly", "exactly", "jump", "fixed", "size", "because", "which", "never", "only",  "again",
};

std::string identifier(generator& g) {
    std::string id = g.pick(code_words);
    for (unsigned n = g.next() % 3; n > 0; --n) {
        std::string part = g.pick(code_words);
        if (g.next() % 3 == 0) {
            part[0] = static_cast<char>(part[0] - 'a' + 'A');  // camelCase
            id += part;
        } else {
            id += '_';
            id += part;
        }
    }
    return id;
}

void code_line(generator& g, std::string& text) {
    text.append(g.next() % 4 * 4, ' ');
    switch (g.next() % 8) {
        case 0:
            text += "// ";
            for (unsigned n = 4 + g.next() % 9; n > 0; --n) text.append(g.pick(prose)).append(" ");
            break;
        case 1:
            text.append(g.pick(keywords)).append(" ").append(identifier(g)).append("(");
            text.append(identifier(g)).append(", ").append(identifier(g)).append(") {");
            break;
        case 2: text.append("return ").append(identifier(g)).append(";"); break;
        case 3:
            text.append(identifier(g)).append(" = \"").append(g.pick(prose)).append(" ").append(g.pick(code_words));
            text.append(" ").append(std::to_string(g.next() % 1000)).append("\";");
            break;
        default:
            for (unsigned n = 2 + g.next() % 5; n > 0; --n) {
                text.append(g.next() % 3 ? identifier(g) : g.pick(keywords)).append(" ");
                text.append(g.pick(operators)).append(" ");
            }
            text.append(std::to_string(g.next() % 100)).append(";");
            break;
    }
    text += '\n';
}

std::string source_text(generator& g, size_t bytes) {
    std::string text;
    text.reserve(bytes + 256);
    while (text.size() < bytes) code_line(g, text);
    if (g.next() % 500 == 0) text.append("    // ").append(rare_marker).append(" later\n");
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
                               (f % 3 == 0   ? ".rs"
                                : f % 3 == 1 ? ".ts"
                                             : ".c");
            std::ofstream(folder / name, std::ios::binary) << source_text(g, bytes);
        }
    }
    std::ofstream(root / ".generated") << "done\n";
}

double elapsed_ms(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The lines a program (or a shell pipeline) writes.
size_t run_lines(const std::vector<std::string>& argv) {
    child_launch launch;
    launch.argv = argv;
    auto run = run_to_end(launch);
    if (!run) {
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), run.error().c_str());
        return 0;
    }
    return static_cast<size_t>(std::count(run->output.out.begin(), run->output.out.end(), '\n'));
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct side {
    std::string name;
    std::function<size_t()> run;  // answers how many lines it found
    std::vector<double> times;
    size_t lines = 0;
};

// Runs the sides in turns (the first side of each round rotates), then
// prints each median and its ratio to the first side's.
std::vector<double> compare(const std::string& title, std::vector<side> sides) {
    for (side& s : sides) s.lines = s.run();  // warm-up
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < sides.size(); ++k) {
            side& s = sides[(k + static_cast<size_t>(round)) % sides.size()];
            s.times.push_back(elapsed_ms([&] { s.run(); }));
        }
    std::printf("%s\n", title.c_str());
    double ours = median(sides[0].times);
    std::vector<double> ratios;
    for (const side& s : sides) {
        double ms = median(s.times);
        std::printf("    %-28s %8.1f ms  %5zu lines", s.name.c_str(), ms, s.lines);
        if (&s != &sides[0]) {
            std::printf("   ours/this %.2f", ours / ms);
            ratios.push_back(ours / ms);
        }
        std::printf("\n");
    }
    return ratios;
}

size_t tool_lines(const result<std::string>& answer) {
    if (!answer) return 0;
    if (*answer == "no matches") return 0;
    return 1 + static_cast<size_t>(std::count(answer->begin(), answer->end(), '\n'));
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
    bool have_rg = run_quietly({"rg", "--version"}) == 0;
    const char* locale = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : std::getenv("LANG");
    std::printf("tree: %s, %.0f MB; %u cores; locale %s; ripgrep %s\n", root.c_str(), static_cast<double>(bytes) / 1e6,
                std::thread::hardware_concurrency(), locale ? locale : "(none)",
                have_rg ? "found" : "not installed (apt-get install ripgrep)");

    struct literal {
        std::string text;
        bool capped;  // found on more than 100 lines: the others are cut at 100 too
    };
    const literal literals[] = {
        {"kalvoren_no_such_literal", false},  // rare letters, found nowhere
        {"struct Wxyz", false},               // a common start, found nowhere
        {"queue_lock_timeout_job(", false},   // every part common, found nowhere
        {rare_marker, false},                 // a few files
        {"return result", true},              // most files
    };
    bool fast = true;
    for (const literal& lit : literals) {
        std::string pipe_tail = lit.capped ? " | head -100" : "";
        std::vector<side> sides;
        sides.push_back({"search", [&] { return tool_lines(search_tool(project->id, lit.text)); }});
        sides.push_back(
            {"grep -rF" + pipe_tail, [&] {
                 return run_lines(
                     {"sh", "-c", "grep -rF -- " + shell_quoted(lit.text) + " " + shell_quoted(root.string()) + pipe_tail});
             }});
        if (have_rg)
            sides.push_back(
                {"rg -F" + pipe_tail, [&] {
                     return run_lines(
                         {"sh", "-c", "rg -F -- " + shell_quoted(lit.text) + " " + shell_quoted(root.string()) + pipe_tail});
                 }});
        auto ratios = compare("search \"" + lit.text + "\"", std::move(sides));
        fast = ratios[0] <= 1.0 && fast;
    }

    auto ratios =
        compare("find_files \"PARSER_1\"", {{"find_files", [&] { return tool_lines(find_files_tool(project->id, "PARSER_1")); }},
                                            {"find -iname", [&] {
                                                 return run_lines({"find", root.string(), "-iname", "*parser_1*"});
                                             }}});
    fast = ratios[0] <= 1.0 && fast;

    fs::remove_all(temp_home);
    std::printf("%s\n", fast ? "ours at least as fast as grep and find everywhere" : "SLOWER somewhere");
    return fast ? 0 : 1;
}
