/*
 * Tests the workspace list store against a temporary home's data folder. It covers project ids as
 * 16-character hashes of the path bytes, a strict reader that takes object or three-element array
 * entries, and an exact pretty writer. The add, list, rename and remove commands run against that
 * folder. An invalid stored file reads as empty and is copied to a .bad file before the next
 * write. A final test forks two processes that change the list at once and checks that every
 * change answered ok is still in the file.
 */
#include "core/projects.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "bridge/commands.hpp"
#include "core/sessions.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

class Projects : public home_test {
protected:
    // Creates a real folder under the test home and answers its path, so the add command has a
    // directory to resolve.
    fs::path folder(const std::string& name) {
        fs::path dir = home / "code" / name;
        fs::create_directories(dir);
        return dir;
    }
    // Raw text of the list file, compared byte for byte so that any rewrite or change of layout
    // shows.
    std::string stored() { return read(data() / "projects.json"); }
};

TEST(ProjectId, IsFnv1aOfThePathBytesAsTheyStand) {
    struct {
        std::string_view path, id;
    } cases[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
    };
    // Fixed digests for known inputs pin the exact hash and its lowercase hex form; even the empty
    // path has an id.
    for (auto& c : cases) EXPECT_EQ(project_id_for_path(c.path), c.id) << c.path;
    // No case folding happens: paths that differ only in letter case give different ids.
    EXPECT_NE(project_id_for_path("/home/u/App"), project_id_for_path("/home/u/app"));
    EXPECT_EQ(project_id_for_path("/x").size(), 16u);
}

TEST(ProjectId, PlainNamesOnly) {
    // Only names free of dots, path separators, colons and NUL pass. The NUL case is built with an
    // explicit length so that the view keeps the byte.
    for (std::string_view id : {"0123abcd", "a", "A-b_c"}) EXPECT_TRUE(is_plain_project_id(id)) << id;
    for (std::string_view id :
         {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a.b"), std::string_view("a/b"),
          std::string_view("a\\b"), std::string_view("a:b"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(is_plain_project_id(id)) << id;
}

TEST(ProjectsReader, AcceptsOnlyWholeValidLists) {
    const Project a{"1", "one", "/p/one"};
    const Project b{"2", "two", "/p/two"};
    struct {
        std::string_view text;
        bool valid;
        // The expected entries are compared only for cases marked valid.
        std::vector<Project> list;
    } cases[] = {
        {"[]", true, {}},
        {" \t\r\n[]\n ", true, {}},
        {R"([{"id":"1","name":"one","path":"/p/one"},["2","two","/p/two"]])", true, {a, b}},
        {R"([{"path":"/p/one","extra":{"x":[1]},"name":"one","id":"1"}])", true, {a}},
        {R"([{"id":"1","path":"/p/one"}])", false, {}},
        {R"([{"id":"1","name":"one","path":"/p/one","id":"1"}])", false, {}},
        {R"([{"id":"1","name":"one","path":"/p/one"},{"name":"two","name":"two","id":"2","path":"/p/two"}])", false, {}},
        // Unknown members are skipped whatever they hold, repeated keys included.
        {R"([{"id":"1","extra":{"a":1,"a":2},"name":"one","path":"/p/one"}])", true, {a}},
        {R"([{"id":"1","x":1,"name":"one","x":2,"path":"/p/one"}])", true, {a}},
        {R"([{"id":"1","extra":{"id":"9","id":"8"},"name":"one","path":"/p/one"}])", true, {a}},
        {R"([{"id":1,"name":"one","path":"/p/one"}])", false, {}},
        {R"([{"id":"1","name":null,"path":"/p/one"}])", false, {}},
        {R"([["2","two"]])", false, {}},
        {R"([["2","two","/p/two","x"]])", false, {}},
        {R"([["2","two",3]])", false, {}},
        {R"([{"id":"1","name":"one","path":"/p/one"},5])", false, {}},
        {R"({"id":"1","name":"one","path":"/p/one"})", false, {}},
        {"[] []", false, {}},
        {"[],", false, {}},
        {"\xEF\xBB\xBF[]", false, {}},
        {"[\"\xFF\"]", false, {}},
        {"", false, {}},
        {"[", false, {}},
    };
    // Object and array entries may be mixed, with members in any order. A repeated known field, a
    // wrong type, an array entry that is not three strings, a non-array top level, trailing text,
    // a byte-order mark, invalid UTF-8, empty text or cut-off text makes the whole text invalid.
    for (auto& c : cases) {
        auto list = projects_from_text(c.text);
        // ASSERT stops the test on a wrong verdict, so a case expected valid never dereferences an
        // empty result.
        ASSERT_EQ(list.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(*list, c.list) << c.text;
        }
    }
}

TEST(ProjectsWriter, ExactPrettyText) {
    // An empty list is bare brackets, and neither form ends with a newline.
    EXPECT_EQ(projects_file_text({}), "[]");
    // Quotes and control characters are escaped, while bytes above 0x7F are written as they stand.
    std::vector<Project> list{{"00ff", "a \"b\"", "/x/y"}, {"1", "", "/\xC3\xA9\n"}};
    EXPECT_EQ(projects_file_text(list),
              "[\n"
              "  {\n"
              "    \"id\": \"00ff\",\n"
              "    \"name\": \"a \\\"b\\\"\",\n"
              "    \"path\": \"/x/y\"\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"1\",\n"
              "    \"name\": \"\",\n"
              "    \"path\": \"/\xC3\xA9\\n\"\n"
              "  }\n"
              "]");
}

TEST_F(Projects, AddStoresRealPathNameAndIdAndAnswersTheRecord) {
    fs::path dir = folder("My App");
    fs::create_directory_symlink(dir, home / "via-link");
    // Adding through a symlink stores the resolved folder: the expected record takes its path,
    // name and id from dir, not from the link.
    auto added = call(add_project_command, "add_project", {{"path", (home / "via-link").string()}});
    ASSERT_TRUE(added) << added.error();
    Project expected{project_id_for_path(dir.string()), "My App", dir.string()};
    EXPECT_EQ(added->dump(), project_to_json(expected).dump());
    EXPECT_EQ(stored(), projects_file_text({expected}));
    // The list command answers the same record, in compact form.
    EXPECT_EQ(to_compact(*call(list_projects_command, "list_projects", json::object())),
              "[" + project_to_json(expected).dump() + "]");
}

TEST_F(Projects, AddingAgainAnswersTheStoredEntryWithoutWriting) {
    fs::path dir = folder("app");
    auto first = add_project(dir.string());
    ASSERT_TRUE(first);
    // After the rename, the stored name differs from what a fresh add would produce, so the second
    // answer must come from the file.
    ASSERT_TRUE(call(rename_project_command, "rename_project", {{"id", first->id}, {"name", "Renamed"}}));
    // Same list in another layout: a rewrite would show.
    std::string compact = R"([{"id":")" + first->id + R"(","name":"Renamed","path":")" + dir.string() + R"("}])";
    // Rewrites the same list in compact form; if the second add saved, the pretty writer would
    // change this text.
    write(data() / "projects.json", compact);
    // The dot and the parent step resolve to the same folder, so this counts as the existing
    // entry.
    auto again = add_project((dir / "." / ".." / "app").string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Project{first->id, "Renamed", dir.string()}));
    EXPECT_EQ(stored(), compact);
}

TEST_F(Projects, FoldersDifferingOnlyInCaseAreTwoWorkspaces) {
    auto upper = add_project(folder("Case").string());
    auto lower = add_project(folder("case").string());
    ASSERT_TRUE(upper && lower);
    // Two distinct paths give two ids and two entries; nothing merges entries by case.
    EXPECT_NE(upper->id, lower->id);
    EXPECT_EQ(load_projects().size(), 2u);
}

TEST_F(Projects, AddRefusesWhatIsNotAnExistingFolder) {
    write(home / "file.txt", "x");
    fs::create_symlink(home / "file.txt", home / "file-link");
    fs::create_symlink(home / "nowhere", home / "dangling");
    // A regular file, a symlink to a file, a dangling symlink, a missing path, an empty string and
    // a path with an embedded NUL all fail with the same text.
    for (std::string path : {(home / "file.txt").string(), (home / "file-link").string(), (home / "dangling").string(),
                             (home / "missing").string(), std::string(), home.string() + std::string("\0x", 2)}) {
        auto added = add_project(path);
        ASSERT_FALSE(added) << path;
        EXPECT_EQ(added.error(), "not a directory") << path;
    }
    // A refused add must not create the list file.
    EXPECT_FALSE(fs::exists(data() / "projects.json"));
}

TEST_F(Projects, RelativePathAndFileSystemRoot) {
    fs::path dir = folder("rel");
    fs::path before = fs::current_path();
    // Moves the working directory so that the relative name resolves against the parent folder.
    // The old directory is restored before any assertion can end the test early.
    fs::current_path(dir.parent_path());
    auto relative = add_project("rel");
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->path, dir.string());

    auto root = add_project("/");
    ASSERT_TRUE(root);
    // The root has no last component, and the stored name is the path itself.
    EXPECT_EQ(root->name, "/");
    EXPECT_EQ(root->path, "/");
}

TEST_F(Projects, ListKeepsOrderOfAddition) {
    std::vector<std::string> names{"zeta", "alpha", "mid"};
    for (auto& n : names) ASSERT_TRUE(add_project(folder(n).string()));
    auto list = load_projects();
    ASSERT_EQ(list.size(), 3u);
    // Entries stay in order of addition, not sorted by name.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].name, names[i]);
}

TEST_F(Projects, InvalidFileReadsAsEmptyAndIsKeptAsideBeforeAChange) {
    // Valid JSON that misses a required field, so the whole file reads as invalid.
    const std::string bad = R"([{"id":"1","path":"/p"}])";  // lacks "name"
    write(data() / "projects.json", bad);
    EXPECT_EQ(to_compact(*call(list_projects_command, "list_projects", json::object())), "[]");
    EXPECT_EQ(stored(), bad);  // reading never writes

    // The first write after an invalid read copies the old text to projects.json.bad, then saves a
    // list holding only the new entry.
    auto added = add_project(folder("new").string());
    ASSERT_TRUE(added);
    EXPECT_EQ(read(data() / "projects.json.bad"), bad);
    EXPECT_EQ(load_projects(), std::vector<Project>{*added});
}

TEST_F(Projects, ValidFileIsNotKeptAside) {
    ASSERT_TRUE(add_project(folder("one").string()));
    ASSERT_TRUE(add_project(folder("two").string()));
    EXPECT_FALSE(fs::exists(data() / "projects.json.bad"));
}

TEST_F(Projects, RemoveKeepsAsideAnUnparsableFileToo) {
    // Even text that is not JSON at all is kept aside before remove writes the empty list.
    write(data() / "projects.json", "not json");
    ASSERT_TRUE(call(remove_project_command, "remove_project", {{"id", "abc"}}));
    EXPECT_EQ(read(data() / "projects.json.bad"), "not json");
    EXPECT_EQ(stored(), "[]");
}

TEST_F(Projects, UnknownKeysAreDroppedByTheNextSave) {
    // The extra member is read past on load but is not among the three fields written, so the
    // rename's save drops it.
    write(data() / "projects.json", R"([{"id":"1","name":"n","path":"/p","pinned":true}])");
    ASSERT_TRUE(call(rename_project_command, "rename_project", {{"id", "1"}, {"name", "m"}}));
    EXPECT_EQ(stored(), projects_file_text({{"1", "m", "/p"}}));
}

TEST_F(Projects, RemoveDropsEveryEntryOfTheIdAndItsSessions) {
    // One id appears twice. Remove drops both entries and deletes that id's sessions folder, while
    // the other id's session file stays.
    write(data() / "projects.json", projects_file_text({{"aa", "x", "/x"}, {"bb", "y", "/y"}, {"aa", "z", "/z"}}));
    write(data() / "sessions" / "aa" / "s.json", "{}");
    write(data() / "sessions" / "bb" / "s.json", "{}");
    auto removed = call(remove_project_command, "remove_project", {{"id", "aa"}});
    ASSERT_TRUE(removed);
    // A successful remove answers null.
    EXPECT_TRUE(removed->is_null());
    EXPECT_EQ(load_projects(), std::vector<Project>({{"bb", "y", "/y"}}));
    EXPECT_FALSE(fs::exists(data() / "sessions" / "aa"));
    EXPECT_TRUE(fs::exists(data() / "sessions" / "bb" / "s.json"));
}

TEST_F(Projects, RemoveOrRenameOfAnUnlistedIdSavesTheListUnchanged) {
    const std::vector<Project> list{{"aa", "x", "/x"}};
    // The compact array form is stored; an unlisted id still makes the command save, so the file
    // comes back in pretty form.
    write(data() / "projects.json", R"([["aa","x","/x"]])");
    ASSERT_TRUE(call(rename_project_command, "rename_project", {{"id", "zz"}, {"name", "q"}}));
    EXPECT_EQ(stored(), projects_file_text(list));
    write(data() / "projects.json", R"([["aa","x","/x"]])");
    ASSERT_TRUE(call(remove_project_command, "remove_project", {{"id", "zz"}}));
    EXPECT_EQ(stored(), projects_file_text(list));
}

TEST_F(Projects, RemoveRefusesIdsThatCannotNameAFolder) {
    // The stored list holds an entry whose id is "..", yet removal by that id is refused. The id
    // check runs before the list is consulted, so neither the file nor the sibling folder is
    // touched.
    write(data() / "projects.json", R"([["..","x","/x"]])");
    fs::create_directories(data() / "keep");
    for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("..\\keep"),
                           std::string("c:"), std::string("a\0b", 3)}) {
        auto removed = call(remove_project_command, "remove_project", {{"id", id}});
        ASSERT_FALSE(removed) << id;
        EXPECT_EQ(removed.error(), "unknown project");
    }
    EXPECT_EQ(stored(), R"([["..","x","/x"]])");
    EXPECT_TRUE(fs::exists(data() / "keep"));
}

TEST_F(Projects, RenameChangesTheFirstMatchOnlyAndAcceptsEmptyNames) {
    // Two entries share an id; only the first one changes, and an empty name is accepted.
    write(data() / "projects.json", projects_file_text({{"aa", "x", "/x"}, {"aa", "y", "/y"}}));
    ASSERT_TRUE(call(rename_project_command, "rename_project", {{"id", "aa"}, {"name", ""}}));
    EXPECT_EQ(load_projects(), std::vector<Project>({{"aa", "", "/x"}, {"aa", "y", "/y"}}));
}

TEST_F(Projects, MissingArgumentsAreTheCommandLayersErrors) {
    auto r = call(rename_project_command, "rename_project", {{"id", "aa"}});
    ASSERT_FALSE(r);
    // The command layer builds this text from the missing key before the store is reached.
    EXPECT_EQ(r.error(), "invalid args `name` for command `rename_project`: command rename_project missing required key name");
}

}  // namespace
}  // namespace kva::workspace_tests

namespace kva::workspace_tests {
namespace {

// Two instances of the program on one data folder, as two real processes
// changing the workspace list at the same moment: every change that was
// answered ok is in the file afterwards.
class SharedDataFolder : public Projects {
protected:
    // Starts a process that waits on `go`, then runs `work` and writes what
    // it reports to its pipe; answers its pid and the pipe's read end.
    std::pair<pid_t, unique_fd> start_instance(int go, const std::function<std::string()>& work) {
        // Pipe that carries the child's report back to the test.
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        // The child inherits the fixture's test home, so both children work on one data folder and
        // one list file.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            char byte;
            // Blocks until the parent writes to go, so both children begin together; exit code 2
            // means no byte came.
            if (::read(go, &byte, 1) != 1) ::_exit(2);
            // The work runs in the child, and _exit ends it without running the test framework's
            // teardown on the shared home. Exit code 3 means the report was written short.
            std::string report = work();
            ssize_t written = ::write(out[1], report.data(), report.size());
            ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
        }
        ::close(out[1]);
        // The parent closes its write end so that read_all sees end of file once the child exits.
        return {pid, unique_fd(out[0])};
    }

    static std::string read_all(unique_fd fd) {
        std::string text;
        char buffer[4096];
        // Reads until end of file or an error; the descriptor closes when fd goes out of scope.
        ssize_t n;
        while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }
};

TEST_F(SharedDataFolder, TwoInstancesChangingTheListAtOnceKeepEveryAnsweredChange) {
    constexpr int per_instance = 40;
    // Seeded entries that the second instance renames and removes while
    // both add.
    std::vector<Project> seeded;
    // Ten seeded entries that the second instance changes while both instances add their own
    // folders.
    for (int i = 0; i < 10; ++i) seeded.push_back({"seed" + std::to_string(i), "old", "/seed/" + std::to_string(i)});
    write(data() / "projects.json", projects_file_text(seeded));
    std::vector<fs::path> folders[2];
    for (int who = 0; who < 2; ++who)
        for (int i = 0; i < per_instance; ++i)
            folders[who].push_back(folder("i" + std::to_string(who) + "-" + std::to_string(i)));

    // One go pipe is shared by both children, and each child takes one of the two bytes written.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto instance = [&](int who) {
        return start_instance(go[0], [&, who] {
            std::string ok;  // one line per change that answered ok
            for (int i = 0; i < per_instance; ++i) {
                if (auto added = add_project(folders[who][i].string())) ok += "add " + added->id + "\n";
                if (who == 1 && i < 10) {
                    std::string id = seeded[i].id;
                    // Even indices rename and odd indices remove, so five seeds are renamed and
                    // five are removed.
                    if (i % 2 ? remove_project(id).has_value() : rename_project(id, "new").has_value())
                        ok += (i % 2 ? "remove " : "rename ") + id + "\n";
                }
            }
            return ok;
        });
    };
    auto [first, first_out] = instance(0);
    auto [second, second_out] = instance(1);
    ::close(go[0]);
    // The parent has closed its read end, so both bytes go to the children.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);  // both start together
    ::close(go[1]);
    // The reports are read before waiting, so a child is never stuck writing into a full pipe
    // while the parent waits on it.
    std::string reports = read_all(std::move(first_out)) + read_all(std::move(second_out));
    for (pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<Project> stored_list = load_projects();
    auto find = [&](const std::string& id) {
        return std::find_if(stored_list.begin(), stored_list.end(), [&](const Project& p) { return p.id == id; });
    };
    std::istringstream lines(reports);
    std::string change, id;
    int answered = 0;
    // Each report line is a change word followed by an id.
    while (lines >> change >> id) {
        ++answered;
        if (change == "add") {
            EXPECT_NE(find(id), stored_list.end()) << "an added folder was lost";
        }
        if (change == "remove") {
            EXPECT_EQ(find(id), stored_list.end()) << "a removed entry came back";
        }
        if (change == "rename") {
            ASSERT_NE(find(id), stored_list.end()) << "a renamed entry was lost";
            EXPECT_EQ(find(id)->name, "new") << "a rename was undone";
        }
    }
    // 2 × 40 adds plus 10 seed changes are 90 answers, and every one must be ok.
    EXPECT_EQ(answered, 2 * per_instance + 10) << "every change answered ok";
    // 10 seeds + 80 adds − 5 removed = 85 stored entries.
    EXPECT_EQ(stored_list.size(), 2u * per_instance + 5);
}

}  // namespace
}  // namespace kva::workspace_tests
