#include "workspace/agent_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.hpp"

#include "bridge/dispatcher.hpp"
#include "core/projects.hpp"
#include "workspace/literal_search.hpp"
#include "workspace/tool_text.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

constexpr const char* not_found = "No such file or directory (os error 2)";
constexpr const char* escapes = "path escapes the project folder";
const std::string marker = "\n\u2026[truncated]";

class AgentTools : public home_test {
protected:
    void SetUp() override {
        home_test::SetUp();
        root = home / "ws";
        fs::create_directories(root);
        write(home / "outside" / "secret.txt", "needle outside\n");
        auto added = add_project(root.string());
        ASSERT_TRUE(added) << added.error();
        id = added->id;
    }

    // The tool's text, or "error: " and its error text (as the page shows it).
    std::string tool(std::string_view name, const json& args) {
        auto answer = run_tool(id, name, args);
        return answer ? *answer : "error: " + answer.error();
    }
    std::string put(const std::string& rel, std::string_view bytes) {
        write(root / rel, bytes);
        return rel;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static std::vector<std::string> sorted_lines(const std::string& text) {
        auto out = lines(text);
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
    std::string id;
};

TEST(ToolArgs, OnlyStringMembersOfAnObjectCount) {
    const struct {
        json args;
        std::string expected;
    } cases[] = {
        {json{{"path", "a/b"}}, "a/b"},
        {json{{"path", ""}}, ""},
        {json{{"other", "x"}}, ""},
        {json{{"path", 7}}, ""},
        {json{{"path", nullptr}}, ""},
        {json{{"path", {"a"}}}, ""},
        {json("path"), ""},
        {json::array({"path"}), ""},
        {json(nullptr), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_arg_str(c.args, "path"), c.expected) << c.args.dump();
}

TEST(ToolText, CutsOnCharacterBoundariesWithTheMarker) {
    EXPECT_EQ(marker.size(), 15u);
    EXPECT_EQ(cut_to_limit("abcde", 5), "abcde");
    EXPECT_EQ(cut_to_limit("abcdef", 5), "abcde" + marker);
    EXPECT_EQ(cut_to_limit("abcd\u00e9", 5), "abcd" + marker);          // é is bytes 5-6
    EXPECT_EQ(cut_to_limit("ab\u20ac\u20ac", 6), "ab\u20ac" + marker);  // € is 3 bytes
    EXPECT_EQ(cut_to_limit("\U0001F600x", 3), marker);
    EXPECT_EQ(trim_unicode_space("\u3000\t a b \u00a0\r\n\u2029"), "a b");
    EXPECT_EQ(trim_unicode_space_end(" a \u205f\n"), " a");
    EXPECT_EQ(trim_unicode_space("\u200b"), "\u200b");  // zero width space is not white space
    EXPECT_EQ(unicode_lower("ReadMe.TXT"), "readme.txt");
    EXPECT_EQ(unicode_lower("\u00c9COLE \u0130"), "\u00e9cole i\u0307");
}

TEST(LiteralFinder, AgreesWithStringFind) {
    std::string hay;
    unsigned seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245 + 12345;
        hay += "ab\nxyZ"[(seed >> 16) % 6];
    }
    // Runs of a common byte: many near misses before a match (or none).
    hay += std::string(3000, 'a') + "aaab" + std::string(3000, 'a') + "\nend";
    const std::string long_run = std::string(3001, 'a') + "\n", too_long = std::string(3002, 'a') + "\n";
    for (std::string needle : {"a", "ab", "Zab", "aaab", "xyZab\nab", "q", "ZZZZZZZ", "", "\n", "b\nx", "aaaaa\n", "aaaaa\ne",
                               long_run.c_str(), too_long.c_str()}) {
        literal_finder finder(needle);
        for (size_t from : {size_t{0}, size_t{1}, size_t{777}, hay.size() - 4, hay.size()}) {
            size_t expected = hay.find(needle, from);
            EXPECT_EQ(finder.find(hay, from), expected) << "needle " << needle << " from " << from;
        }
        size_t count = 0, expected_count = 0;
        for (size_t at = finder.find(hay); at != std::string::npos && !needle.empty(); at = finder.find(hay, at + 1)) ++count;
        for (size_t at = hay.find(needle); at != std::string::npos && !needle.empty(); at = hay.find(needle, at + 1))
            ++expected_count;
        EXPECT_EQ(count, expected_count) << needle;
    }
}

// Needles cut from the text itself and near misses of them, at every
// length the vector filter and its tail handle, against string::find.
TEST(LiteralFinder, AgreesWithStringFindOnSourceText) {
    std::string hay;
    const char* const words[] = {"value", "key", "queue", "index", "zero", "lazy", "jump", "(", ");", "\n", "  ", "_"};
    unsigned seed = 11;
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
    while (hay.size() < 50000) hay += words[next() % std::size(words)];
    for (int i = 0; i < 400; ++i) {
        size_t at = next() % (hay.size() - 70), length = 2 + next() % 66;
        std::string needle = hay.substr(at, length);
        if (i % 2) needle[next() % needle.size()] ^= 0x20;  // a near miss, often found nowhere
        literal_finder finder(needle);
        for (size_t from : {size_t{0}, at, at + 1, hay.size() - length})
            ASSERT_EQ(finder.find(hay, from), hay.find(needle, from)) << "needle " << needle << " from " << from;
    }
}

TEST_F(AgentTools, UnknownToolsAndProjects) {
    EXPECT_EQ(tool("Read_File", json::object()), "error: unknown tool Read_File");
    EXPECT_EQ(tool("", json::object()), "error: unknown tool ");
    auto unknown = run_tool("0000000000000000", "list_dir", json::object());
    EXPECT_EQ(unknown.error(), "unknown project");
}

TEST_F(AgentTools, ListDir) {
    put("README.md", "");
    put("Makefile", "");
    put(".gitignore", "");
    put("src/main.c", "");
    put("a.txt", "");
    fs::create_directories(root / "a");
    fs::create_directories(root / "target");
    put("node_modules", "");
    put("targets", "");
    fs::create_directory_symlink(root / "src", root / "src_link");
    fs::create_directory_symlink(home / "outside", root / "out_link");
    fs::create_symlink(root / "missing", root / "dangling");

    // A link to a folder outside is a plain entry: it is never followed out.
    EXPECT_EQ(tool("list_dir", json::object()), "Makefile\nREADME.md\na.txt\na/\ndangling\nout_link\nsrc/\nsrc_link/\ntargets");
    EXPECT_EQ(tool("list_dir", {{"path", "/src"}}), "main.c");
    EXPECT_EQ(tool("list_dir", {{"path", "a"}}), "");
    EXPECT_EQ(tool("list_dir", {{"path", "src/main.c"}}), "error: Not a directory (os error 20)");
    EXPECT_EQ(tool("list_dir", {{"path", "nope"}}), std::string("error: ") + not_found);
    EXPECT_EQ(tool("list_dir", {{"path", ".."}}), std::string("error: ") + escapes);
    EXPECT_EQ(tool("list_dir", {{"path", "out_link"}}), std::string("error: ") + escapes);
}

// Links are followed only to places inside the workspace, however they get
// there: by an absolute or a relative target, or through a chain of links.
TEST_F(AgentTools, ListDirFollowsOnlyLinksThatStayInside) {
    fs::create_directories(root / "src");
    fs::create_directories(home / "outside" / "deeper");
    fs::create_directory_symlink("../outside", root / "relative_out");
    fs::create_directory_symlink(home / "outside" / "deeper", root / "absolute_out");
    fs::create_directory_symlink(root / "src", home / "outside" / "back_in");
    fs::create_directory_symlink(home / "outside" / "back_in", root / "out_and_back");  // ends inside
    fs::create_directory_symlink("src", root / "relative_in");
    fs::create_directory_symlink(root / "absolute_out", root / "chain_out");  // inside link, outside end
    fs::create_directory_symlink(root, root / "self");                        // the workspace itself

    EXPECT_EQ(tool("list_dir", json::object()),
              "absolute_out\nchain_out\nout_and_back/\nrelative_in/\nrelative_out\nself/\nsrc/");
}

TEST_F(AgentTools, ReadFileCutsAtTheLimitOnACharacterBoundary) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"plain text\n", "plain text\n"},
        {"", ""},
        {std::string(200000, 'a'), std::string(200000, 'a')},
        {std::string(200001, 'a'), std::string(200000, 'a') + marker},
        // é occupies bytes 199999 and 200000: the cut goes before it
        {std::string(199999, 'a') + "\u00e9", std::string(199999, 'a') + marker},
        {std::string(199998, 'a') + "\u00e9", std::string(199998, 'a') + "\u00e9"},
        {std::string(199999, 'a') + "\u20ac" + std::string(1000000, 'b'), std::string(199999, 'a') + marker},
    };
    for (const auto& c : cases) {
        put("f.txt", c.content);
        EXPECT_EQ(tool("read_file", {{"path", "f.txt"}}), c.expected) << c.content.size();
    }
}

TEST_F(AgentTools, ReadFileErrors) {
    put("bad.txt", "ok\xff");
    put("late_bad.txt", std::string(300000, 'a') + "\xc3");  // unfinished character at the very end
    put("split.txt", std::string(65535, 'a') + "\u00e9");    // a character across two reads is fine
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(home / "outside" / "secret.txt", root / "secret_link");
    const struct {
        const char* path;
        std::string expected;
    } cases[] = {
        {"bad.txt", "error: stream did not contain valid UTF-8"}, {"late_bad.txt", "error: stream did not contain valid UTF-8"},
        {"missing.txt", std::string("error: ") + not_found},      {"", "error: Is a directory (os error 21)"},
        {"fifo", "error: Invalid argument (os error 22)"},  // never blocks on a pipe
        {"secret_link", std::string("error: ") + escapes},        {"../outside/secret.txt", std::string("error: ") + escapes},
    };
    for (const auto& c : cases) EXPECT_EQ(tool("read_file", {{"path", c.path}}), c.expected) << c.path;
    EXPECT_EQ(tool("read_file", {{"path", "split.txt"}}), std::string(65535, 'a') + "\u00e9");
}

TEST_F(AgentTools, WriteFile) {
    EXPECT_EQ(tool("write_file", {{"path", "empty.txt"}}), "wrote 0 bytes");
    EXPECT_EQ(read(root / "empty.txt"), "");
    EXPECT_EQ(tool("write_file", {{"path", "h.txt"}, {"content", "h\u00e9llo"}}), "wrote 6 bytes");
    EXPECT_EQ(tool("write_file", {{"path", "h.txt"}, {"content", "new"}}), "wrote 3 bytes");
    EXPECT_EQ(read(root / "h.txt"), "new");
    fs::create_directories(root / "sub");
    EXPECT_EQ(tool("write_file", {{"path", "\\sub\\x.txt"}, {"content", "x"}}), "wrote 1 bytes");
    EXPECT_EQ(read(root / "sub" / "x.txt"), "x");
    // A file below a folder that does not exist yet is refused by the guard.
    EXPECT_EQ(tool("write_file", {{"path", "newdir/x.txt"}, {"content", "x"}}), std::string("error: ") + not_found);
    EXPECT_EQ(tool("write_file", {{"path", "../x.txt"}, {"content", "x"}}), std::string("error: ") + escapes);
    fs::create_symlink(home / "outside" / "secret.txt", root / "secret_link");
    EXPECT_EQ(tool("write_file", {{"path", "secret_link"}, {"content", "x"}}), std::string("error: ") + escapes);
    EXPECT_EQ(read(home / "outside" / "secret.txt"), "needle outside\n");
    EXPECT_EQ(tool("write_file", {{"path", "sub"}, {"content", "x"}}), "error: Is a directory (os error 21)");
}

TEST_F(AgentTools, EditFile) {
    const struct {
        std::string before, old_text, new_text, answer, after;
    } cases[] = {
        {"hello world", "world", "there", "edited f.txt", "hello there"},
        {"aaaa", "aa", "b", "error: old_text appears 2 times \u2014 include more context", "aaaa"},
        {"aaa", "aa", "b", "edited f.txt", "ba"},
        {"", "", "new", "edited f.txt", "new"},
        {"abc", "", "x", "error: old_text appears 4 times \u2014 include more context", "abc"},
        {"\u00e9\u20ac", "", "x", "error: old_text appears 3 times \u2014 include more context", "\u00e9\u20ac"},
        {"abc", "zzz", "x", "error: old_text not found in file", "abc"},
        {"line\r\n", "line\r\n", "", "edited f.txt", ""},
    };
    for (const auto& c : cases) {
        put("f.txt", c.before);
        EXPECT_EQ(tool("edit_file", {{"path", "f.txt"}, {"old_text", c.old_text}, {"new_text", c.new_text}}), c.answer)
            << c.before << " / " << c.old_text;
        EXPECT_EQ(read(root / "f.txt"), c.after);
    }
    // The answer names the path as the tool was given it.
    put("sub/g.txt", "one");
    EXPECT_EQ(tool("edit_file", {{"path", "./sub\\g.txt"}, {"old_text", "one"}, {"new_text", "two"}}), "edited ./sub\\g.txt");
    EXPECT_EQ(read(root / "sub" / "g.txt"), "two");
    put("bad.txt", "a\xff");
    EXPECT_EQ(tool("edit_file", {{"path", "bad.txt"}, {"old_text", "a"}, {"new_text", "b"}}),
              "error: stream did not contain valid UTF-8");
    EXPECT_EQ(tool("edit_file", {{"path", "missing.txt"}, {"old_text", "a"}}), std::string("error: ") + not_found);
}

TEST_F(AgentTools, RunCommandAnswers) {
    fs::create_directories(root / "sub");
    const struct {
        const char* command;
        const char* cwd;
        std::string expected;
    } cases[] = {
        {"exit 3", "", "exit 3\n"},
        {"true", "", "exit 0\n"},
        {"echo out; echo err >&2; echo out2", "", "exit 0\nout\nout2\nerr"},
        {"echo err >&2; echo out", "", "exit 0\nout\nerr"},
        {"printf 'x  \\n\\n\\t'", "", "exit 0\nx"},
        {"cat; echo done", "", "exit 0\ndone"},  // standard input is closed at once
        {"pwd", "sub", "exit 0\n" + (root / "sub").string()},
        {"printf 'a\\377b'; exit 1", "", "exit 1\na\ufffdb"},
        {"kill -9 $$", "", "exit 137\n"},
        {"echo $0", "", "exit 0\n/bin/sh"},
        {"pwd", "../outside", std::string("error: ") + escapes},
        {"pwd", "missing", std::string("error: ") + not_found},
    };
    for (const auto& c : cases) EXPECT_EQ(tool("run_command", {{"command", c.command}, {"cwd", c.cwd}}), c.expected) << c.command;
}

// Whether the process `pid` still runs (a zombie has ended).
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(AgentTools, RunCommandAnswersWhenTheShellEndsAndLeavesItsBackgroundRunning) {
    // A healthy run answers in well under a second; the sleep would hold the
    // pipes for a minute. The shell's pid is its group's id.
    auto started = std::chrono::steady_clock::now();
    std::string answer = tool("run_command", {{"command", "echo $$; sleep 60 & echo $!; echo started"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::vector<std::string> said = lines(answer);
    ASSERT_EQ(said.size(), 4u) << answer;
    EXPECT_EQ(said[0], "exit 0");
    EXPECT_EQ(said[3], "started");
    pid_t group = std::stoi(said[1]), sleeper = std::stoi(said[2]);
    EXPECT_TRUE(runs(sleeper)) << "the background child keeps running";
    EXPECT_TRUE(group_has_others(group));
    // What it writes later is read and dropped: it neither stalls on a full
    // pipe nor dies on a closed one, and finishes its work.
    std::string writer = tool("run_command", {{"command", "(sleep 0.3; head -c 1000000 /dev/zero; touch wrote) & echo ok"}});
    EXPECT_EQ(writer, "exit 0\nok");
    EXPECT_TRUE(eventually([&] { return fs::exists(root / "wrote"); }));
    ASSERT_TRUE(kill_process_group(group));
    EXPECT_TRUE(eventually([&] { return !runs(sleeper); }));
}

TEST_F(AgentTools, StopEndsARunningCommandWithItsWholeGroup) {
    auto running = std::async(std::launch::async, [&] {
        auto answer = run_tool(id, "run_command", {{"command", "sleep 60 & echo $! > sleeper; echo $$ > shell; wait"}}, "call-1");
        return answer ? *answer : "error: " + answer.error();
    });
    pid_t sleeper = 0, shell = 0;
    auto read_pid = [&](const char* name, pid_t& pid) {
        std::ifstream in(root / name);
        return static_cast<bool>(in >> pid);
    };
    ASSERT_TRUE(eventually([&] { return read_pid("sleeper", sleeper) && read_pid("shell", shell); }));
    ASSERT_TRUE(stop_tool_call("call-1"));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(running.get(), "error: stopped by the user");
    EXPECT_TRUE(eventually([&] { return !runs(sleeper) && !runs(shell); }));
    // A stop for a call that has ended is harmless.
    EXPECT_TRUE(stop_tool_call("call-1"));
}

TEST_F(AgentTools, AStopThatComesFirstKeepsTheCommandFromStarting) {
    ASSERT_TRUE(stop_tool_call("call-2"));
    auto answer = run_tool(id, "run_command", {{"command", "touch ran"}}, "call-2");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "stopped by the user");
    EXPECT_FALSE(fs::exists(root / "ran"));
    // The key is used up: the same key runs again.
    EXPECT_EQ(tool("run_command", {{"command", "true"}}), "exit 0\n");
    EXPECT_EQ(*run_tool(id, "run_command", {{"command", "echo again"}}, "call-2"), "exit 0\nagain");
}

TEST_F(AgentTools, RunCommandCutsItsOutput) {
    auto run = [&](const std::string& command) { return tool("run_command", {{"command", command}}); };
    const std::string a40000(40000, 'a');
    EXPECT_EQ(run("head -c 40000 /dev/zero | tr '\\0' a"), "exit 0\n" + a40000);
    EXPECT_EQ(run("head -c 50000 /dev/zero | tr '\\0' a"), "exit 0\n" + a40000 + marker);
    // the cut falls into the error output, which follows all of the standard output
    EXPECT_EQ(run("head -c 30000 /dev/zero | tr '\\0' b >&2; head -c 39990 /dev/zero | tr '\\0' a"),
              "exit 0\n" + std::string(39990, 'a') + std::string(10, 'b') + marker);
    // a character across the limit is left out whole
    EXPECT_EQ(run("head -c 39999 /dev/zero | tr '\\0' a; printf '\\303\\251 more'"),
              "exit 0\n" + std::string(39999, 'a') + marker);
    // each bad byte becomes U+FFFD (3 bytes) before the cut
    EXPECT_EQ(run("head -c 39998 /dev/zero | tr '\\0' a; head -c 100 /dev/zero | tr '\\0' '\\377'"),
              "exit 0\n" + std::string(39998, 'a') + marker);
    EXPECT_EQ(run("head -c 39997 /dev/zero | tr '\\0' a; head -c 100 /dev/zero | tr '\\0' '\\377'"),
              "exit 0\n" + std::string(39997, 'a') + "\ufffd" + marker);
    // a megabyte on the error stream before any output neither hangs nor is kept whole
    std::string big = run("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done; exit 4");
    EXPECT_EQ(big, "exit 4\ndone\n" + std::string(40000 - 5, 'e') + marker);
}

TEST_F(AgentTools, SearchHitLines) {
    put("src/app.c", "#include <x.h>\n\n\n\n\n\n\n\n\n\n\n    int x = 1;   \n");
    put("crlf.txt", "int a;\r\nint b;\r\n");
    put("wide.txt", "\u3000int wide\u00a0\n");
    put("twice.txt", "int int int\n");
    EXPECT_EQ(sorted_lines(tool("search", {{"query", "int"}})),
              (std::vector<std::string>{"crlf.txt:1: int a;", "crlf.txt:2: int b;", "src/app.c:12: int x = 1;",
                                        "twice.txt:1: int int int", "wide.txt:1: int wide"}));
    EXPECT_EQ(tool("search", {{"query", "INT"}}), "no matches");
    EXPECT_EQ(tool("search", {{"query", "nowhere"}}), "no matches");
    EXPECT_EQ(tool("search", {{"query", "a;\r"}}), "no matches");       // the line ends before its CR
    EXPECT_EQ(tool("search", {{"query", "a;\r\nint"}}), "no matches");  // a hit never spans lines
}

// A hit line is read as "path:line: text" split at the first ":<digits>: ":
// a path that such a reader would cut short, or that would break the line,
// comes as a JSON string, so the file a hit names is the file it came from.
TEST_F(AgentTools, SearchHitPathsThatCouldBeReadAsAnotherComeQuoted) {
    struct row {
        const char* name;
        const char* shown;
    };
    const row rows[] = {
        {"plain.txt", "plain.txt"},
        {"caf\u00e9.txt", "caf\u00e9.txt"},
        {"time 10:30.txt", "time 10:30.txt"},
        {"a:1:b.txt", "a:1:b.txt"},
        {"a:1: b.txt", "\"a:1: b.txt\""},
        {"x:22: y:3: z", "\"x:22: y:3: z\""},
        {"line\nbreak.txt", "\"line\\nbreak.txt\""},
        {"cr\rname.txt", "\"cr\\rname.txt\""},
        {"\"quoted\".txt", "\"\\\"quoted\\\".txt\""},
        {"say \"hi\".txt", "say \"hi\".txt"},
    };
    for (const row& r : rows) {
        fs::remove_all(root);
        fs::create_directories(root);
        put(r.name, "needle\n");
        EXPECT_EQ(tool("search", {{"query", "needle"}}), std::string(r.shown) + ":1: needle") << r.name;
    }
}

TEST_F(AgentTools, SearchEmptyQueryHitsEveryLine) {
    put("f.txt", "a\n\n  b\n");
    put("sub/g.txt", "last line without feed");
    EXPECT_EQ(sorted_lines(tool("search", {{"query", ""}})),
              (std::vector<std::string>{"f.txt:1: a", "f.txt:2: ", "f.txt:3: b", "sub/g.txt:1: last line without feed"}));
}

TEST_F(AgentTools, SearchStopsAtOneHundredHits) {
    std::string text;
    for (int i = 1; i <= 150; ++i) text += "hit " + std::to_string(i) + "\n";
    put("a.txt", text);
    put("b.txt", text);
    auto hits = lines(tool("search", {{"query", "hit"}}));
    ASSERT_EQ(hits.size(), 100u);
    std::string first = hits.front().substr(0, 1);
    for (size_t i = 0; i < hits.size(); ++i)
        EXPECT_EQ(hits[i], first + ".txt:" + std::to_string(i + 1) + ": hit " + std::to_string(i + 1));
}

// Files are read and scanned on several threads at once; the hits still
// come in the walk's order (the order in which find_files lists the files),
// cut at 100, whichever file is scanned first.
TEST_F(AgentTools, SearchKeepsTheWalkOrderWhileScanningInParallel) {
    std::map<std::string, std::vector<std::string>> hits_of;
    const std::string filler(300000, 'x');  // makes a file slow to scan beside the small ones after it
    for (int k = 0; k < 600; ++k) {
        std::string rel = "d" + std::to_string(k % 13) + "/s" + std::to_string(k % 4) + "/f" + std::to_string(k) + ".txt";
        std::string text = k % 7 == 0 ? filler + "\n" : "";
        std::vector<std::string>& hits = hits_of[rel];
        size_t line = k % 7 == 0 ? 2 : 1;
        if (k % 3 == 0) {
            text += "needle " + std::to_string(k) + "\n";
            hits.push_back(rel + ":" + std::to_string(line++) + ": needle " + std::to_string(k));
        }
        if (k % 6 == 0) {
            text += "  again a needle\n";
            hits.push_back(rel + ":" + std::to_string(line) + ": again a needle");
        }
        put(rel, text.empty() ? "nothing here\n" : text);
    }
    std::vector<std::string> expected;
    for (const std::string& rel : lines(tool("find_files", {{"pattern", ".txt"}})))
        for (const std::string& hit : hits_of[rel])
            if (expected.size() < 100) expected.push_back(hit);
    ASSERT_EQ(expected.size(), 100u);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(lines(tool("search", {{"query", "needle"}})), expected);
    // Fewer hits than the limit: every one, still in walk order.
    std::vector<std::string> few;
    for (const std::string& rel : lines(tool("find_files", {{"pattern", ".txt"}})))
        for (const std::string& hit : hits_of[rel])
            if (hit.find("needle 5") != std::string::npos) few.push_back(hit);
    ASSERT_GT(few.size(), 10u);
    ASSERT_LT(few.size(), 100u);
    EXPECT_EQ(lines(tool("search", {{"query", "needle 5"}})), few);
}

// The limit is reached by the first file while hundreds wait behind it:
// the search stops without waiting for files it will never use.
TEST_F(AgentTools, SearchStopsAtTheLimitWithManyFilesInFlight) {
    std::string text;
    for (int i = 1; i <= 150; ++i) text += "hit " + std::to_string(i) + "\n";
    text += std::string(100000, 'x');  // slow enough that many files are still waiting
    for (int k = 0; k < 300; ++k) put("m" + std::to_string(k % 7) + "/f" + std::to_string(k) + ".txt", text);
    std::string first = lines(tool("find_files", {{"pattern", ".txt"}})).front();
    for (int round = 0; round < 5; ++round) {
        auto hits = lines(tool("search", {{"query", "hit"}}));
        ASSERT_EQ(hits.size(), 100u);
        EXPECT_EQ(hits.front(), first + ":1: hit 1");
        EXPECT_EQ(hits.back(), first + ":100: hit 100");
    }
}

TEST_F(AgentTools, SearchReadsOnlyRegularTextFilesUnderTheSizeLimit) {
    put("binary.bin", "needle\xff\xfe");
    put("big.txt", "needle\n" + std::string(2000000 - 7, 'x'));
    put("just_under.txt", "needle\n" + std::string(2000000 - 8, 'x'));
    put(".hidden/h.txt", "needle");
    put("node_modules/n.txt", "needle");
    put("target/t.txt", "needle");
    put("sub/.env", "needle");
    put("sub/target", "needle");
    ASSERT_EQ(::mkfifo((root / "needle_fifo").c_str(), 0600), 0);  // never opened
    EXPECT_EQ(tool("search", {{"query", "needle"}}), "just_under.txt:1: needle");
}

TEST_F(AgentTools, WalkersStayInsideAndSurviveLinkCycles) {
    put("src/inner/code.txt", "needle inside\n");
    fs::create_directory_symlink(root, root / "src" / "inner" / "up");             // a cycle back to the top
    fs::create_directory_symlink(root / "src" / "inner", root / "src" / "again");  // the same folder twice
    fs::create_directory_symlink(home / "outside", root / "out");                  // leads out
    fs::create_symlink(home / "outside" / "secret.txt", root / "secret_needle.txt");
    fs::create_symlink(root / "src" / "inner" / "code.txt", root / "needle_link.txt");

    auto hits = sorted_lines(tool("search", {{"query", "needle"}}));
    // code.txt is read once, through whichever way the walk meets its folder first; the
    // inside file link is read too; nothing outside is
    ASSERT_EQ(hits.size(), 2u) << tool("search", {{"query", "needle"}});
    EXPECT_EQ(hits[0], "needle_link.txt:1: needle inside");
    EXPECT_TRUE(hits[1] == "src/inner/code.txt:1: needle inside" || hits[1] == "src/again/code.txt:1: needle inside") << hits[1];

    // The link that leads out is listed by name, not followed.
    auto found = sorted_lines(tool("find_files", {{"pattern", ".txt"}}));
    ASSERT_EQ(found.size(), 3u) << tool("find_files", {{"pattern", ".txt"}});
    EXPECT_EQ(found[0], "needle_link.txt");
    EXPECT_EQ(found[1], "secret_needle.txt");
    EXPECT_TRUE(found[2] == "src/inner/code.txt" || found[2] == "src/again/code.txt") << found[2];
}

TEST_F(AgentTools, FindFilesListsLinksThatLeadOutWithoutFollowingThem) {
    write(home / "outside" / "deep" / "hidden_plan.txt", "");
    put("src/own_plan.txt", "");
    fs::create_symlink(home / "outside" / "secret.txt", root / "src" / "plan_out.txt");  // a file outside
    fs::create_directory_symlink(home / "outside", root / "plan_dir_out");               // a folder outside
    fs::create_symlink(root / "missing", root / "plan_dangling");                        // leads nowhere
    EXPECT_EQ(sorted_lines(tool("find_files", {{"pattern", "plan"}})),
              (std::vector<std::string>{"plan_dangling", "plan_dir_out", "src/own_plan.txt", "src/plan_out.txt"}));
    // Listed, but the guard still refuses to read it, and search passes it over.
    EXPECT_EQ(tool("read_file", {{"path", "src/plan_out.txt"}}), std::string("error: ") + escapes);
    EXPECT_EQ(tool("search", {{"query", "needle"}}), "no matches");
}

TEST_F(AgentTools, FindFilesMatchesLowerCasedNames) {
    put("readme.md", "");
    put("docs/ReadMe.txt", "");
    put("readme/notes.txt", "");
    put("readme/unread.md", "");
    put("\u00c9cole.txt", "");
    put(".git/readme", "");
    put("node_modules/readme", "");
    put("Build/Target", "");
    EXPECT_EQ(sorted_lines(tool("find_files", {{"pattern", "READ"}})),
              (std::vector<std::string>{"docs/ReadMe.txt", "readme.md", "readme/unread.md"}));
    EXPECT_EQ(tool("find_files", {{"pattern", "\u00c9COLE"}}), "\u00c9cole.txt");
    EXPECT_EQ(tool("find_files", {{"pattern", "zzz"}}), "no matches");
    EXPECT_EQ(sorted_lines(tool("find_files", json::object())).size(), 6u);  // empty pattern: every file
    EXPECT_EQ(tool("find_files", {{"pattern", "build"}}), "no matches");     // folders are never listed
}

TEST_F(AgentTools, FindFilesTestsTheLimitBeforeListingAFolder) {
    for (const char* folder : {"one", "two"}) {
        fs::create_directories(root / folder);
        for (int i = 0; i < 5001; ++i) put(std::string(folder) + "/f" + std::to_string(i), "");
    }
    // The first folder walked is listed whole (5001 paths); the second is not listed at all.
    auto found = lines(tool("find_files", {{"pattern", "f"}}));
    EXPECT_EQ(found.size(), 5001u);
    EXPECT_EQ(found.front().substr(0, 4), found.back().substr(0, 4));
}

TEST_F(AgentTools, ToolCommandTakesItsArgumentsThroughTheCommandLayer) {
    put("x.txt", "content");
    auto answer = call(tool_command, "tool", {{"project", id}, {"name", "read_file"}, {"args", {{"path", "x.txt"}}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "content");
    auto missing = call(tool_command, "tool", {{"project", id}, {"name", "read_file"}});
    EXPECT_EQ(missing.error(), "invalid args `args` for command `tool`: command tool missing required key args");
    auto no_object = call(tool_command, "tool", {{"project", id}, {"name", "list_dir"}, {"args", 5}});
    EXPECT_EQ(*no_object, "x.txt");
    auto failing = call(tool_command, "tool", {{"project", id}, {"name", "edit_file"}, {"args", {{"path", "x.txt"}}}});
    EXPECT_EQ(failing.error(), "old_text appears 8 times \u2014 include more context");
}

}  // namespace
}  // namespace kva::workspace_tests
