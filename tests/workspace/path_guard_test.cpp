/*
 * Tests that resolve_in_project and locate_in_project turn a project id plus a requested path into
 * an absolute path inside that project's folder, and that they refuse anything leading elsewhere.
 * The PathGuard fixture builds a workspace in a temporary home with plain files and with links
 * that stay inside, lead out, dangle or loop. It then registers the folder with add_project, and
 * each test passes the returned id to the guard. Some tests rewrite projects.json in the data
 * folder between calls. path_is_inside is checked on its own, without touching the disk.
 */
#include "workspace/path_guard.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/projects.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

// Expected error texts are compared for exact equality, so their wording is part of what is
// tested.
constexpr const char* escapes = "path escapes the project folder";
// The system's text for a missing file as the guard reports it, e.g. for a new file whose parent
// folder does not exist.
constexpr const char* not_found = "No such file or directory (os error 2)";

// home/code/app is the workspace; home/code/app2 and home/outside lie beside it.
class PathGuard : public home_test {
protected:
    // home_test::SetUp must run first, because it creates the temporary home that every path below
    // is built on.
    void SetUp() override {
        home_test::SetUp();
        root = home / "code" / "app";
        write(root / "README.md", "readme");
        write(root / "src" / "notes.txt", "notes");
        write(home / "code" / "app2" / "secret.txt", "secret");
        write(home / "outside" / "secret.txt", "secret");
        // Relative link targets are read from the link's own folder, so "src" here names root/src.
        fs::create_directory_symlink("src", root / "in_link");
        fs::create_symlink("src/notes.txt", root / "in_file_link");
        fs::create_directory_symlink(home / "outside", root / "out_link");
        fs::create_symlink(home / "outside" / "secret.txt", root / "out_file_link");
        // ".." from root names home/code, which holds both app and its neighbour app2.
        fs::create_directory_symlink("..", root / "up_link");
        fs::create_symlink("missing.txt", root / "dangling");
        fs::create_symlink(home / "outside" / "missing.txt", root / "dangling_out");
        // loop_a and loop_b point at each other, so following either never reaches a real file.
        fs::create_symlink("loop_b", root / "loop_a");
        fs::create_symlink("loop_a", root / "loop_b");
        // The id returned here is the one every test passes to the guard; a failed add stops
        // SetUp.
        auto added = add_project(root.string());
        ASSERT_TRUE(added) << added.error();
        id = added->id;
    }

    fs::path root;
    std::string id;
};

struct guard_case {
    std::string path;
    // An empty string stands for the root itself.
    std::optional<std::string> inside;  // the expected target relative to the root
    std::string error;                  // else the expected error
};

TEST_F(PathGuard, ResolvesInsideAndRefusesEverythingElse) {
    // The two NUL cases are built with explicit lengths so the NUL stays in the string instead of
    // ending it.
    const guard_case cases[] = {
        {"", "", ""},
        {"/", "", ""},
        {"\\/", "", ""},
        {".", "", ""},
        {"src/..", "", ""},
        {"///src/notes.txt", "src/notes.txt", ""},
        {"\\src\\notes.txt", "src/notes.txt", ""},
        {"src/./notes.txt", "src/notes.txt", ""},
        {"src/notes.txt/", "src/notes.txt", ""},
        {"src/../README.md", "README.md", ""},
        {"missing/../README.md", "README.md", ""},
        {"new.txt", "new.txt", ""},
        {"src/new.txt", "src/new.txt", ""},
        {"newdir/new.txt", std::nullopt, not_found},
        {"..", std::nullopt, escapes},
        {"../app2", std::nullopt, escapes},
        {"../app2/secret.txt", std::nullopt, escapes},
        {"src/../../app2/new.txt", std::nullopt, escapes},
        {"../app2/../app/README.md", "README.md", ""},
        {"../missing/x.txt", std::nullopt, not_found},
        {"../../../../../../../../../etc/passwd", std::nullopt, escapes},
        {"in_link", "src", ""},
        {"in_link/notes.txt", "src/notes.txt", ""},
        {"in_file_link", "src/notes.txt", ""},
        {"in_link/new.txt", "src/new.txt", ""},
        {"out_link", std::nullopt, escapes},
        {"out_link/secret.txt", std::nullopt, escapes},
        {"out_link/new.txt", std::nullopt, escapes},
        {"out_file_link", std::nullopt, escapes},
        {"up_link/app2/secret.txt", std::nullopt, escapes},
        {"up_link/app/README.md", "README.md", ""},
        {"dangling", std::nullopt, escapes},
        {"dangling_out", std::nullopt, escapes},
        {"loop_a", std::nullopt, escapes},
        {"loop_a/x", std::nullopt, "Too many levels of symbolic links (os error 40)"},
        {"SRC/notes.txt", std::nullopt, not_found},
        {std::string("src\0/../../app2", 15), std::nullopt, "bad path"},
        {std::string("\0", 1), std::nullopt, "bad path"},
    };
    // An unexpected success or failure ends the test at that case, with the path in the message.
    for (const guard_case& c : cases) {
        auto target = resolve_in_project(id, c.path);
        if (c.inside) {
            ASSERT_TRUE(target) << c.path << ": " << target.error();
            // An empty expectation is compared with root itself, because root / "" ends with a
            // separator and is a different path.
            EXPECT_EQ(*target, c.inside->empty() ? root : root / *c.inside) << c.path;
        } else {
            ASSERT_FALSE(target) << c.path << " gave " << target->string();
            EXPECT_EQ(target.error(), c.error) << c.path;
        }
    }
}

TEST_F(PathGuard, IdsAreMatchedExactly) {
    std::string upper = id;
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The empty id, the uppercased id, one extra character, the first character dropped and a
    // trailing NUL must all miss.
    for (const std::string& other : {std::string(), upper, id + "0", id.substr(1), id + std::string("\0", 1)}) {
        auto target = resolve_in_project(other, "README.md");
        ASSERT_FALSE(target) << other;
        EXPECT_EQ(target.error(), "unknown project");
    }
    EXPECT_EQ(*project_root(id), root);
}

TEST_F(PathGuard, TheListIsReadOnEveryCall) {
    // "[" is not valid JSON; an unreadable list leaves every id unknown.
    write(data() / "projects.json", "[");
    auto unreadable = resolve_in_project(id, "");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "unknown project");

    // A new id written between calls is found at once.
    write(data() / "projects.json", projects_file_text({{"x", "app", root.string()}}));
    EXPECT_EQ(*resolve_in_project("x", "README.md"), root / "README.md");

    // A stored folder name that holds NUL never stands for a shorter one.
    write(data() / "projects.json", projects_file_text({{"x", "app", root.string() + std::string("\0/src", 5)}}));
    // The NUL stays in the stored root, so the error comes from the system (os error 22), not from
    // the text before the NUL.
    EXPECT_EQ(resolve_in_project("x", "").error(), "Invalid argument (os error 22)");
}

TEST_F(PathGuard, AWorkspaceWhoseFolderIsGoneGivesTheSystemsText) {
    // The folder is removed after it was registered. The root itself, an existing name and a new
    // name all get the system's not-found text.
    fs::remove_all(root);
    for (const char* path : {"", "README.md", "new.txt"}) {
        auto target = resolve_in_project(id, path);
        ASSERT_FALSE(target) << path;
        EXPECT_EQ(target.error(), not_found) << path;
    }
}

TEST_F(PathGuard, AWorkspaceReachedThroughALinkResolvesToItsRealFolder) {
    // The stored folder is a link to root; results come back in the real folder's form, so
    // "../app" climbs from the real parent.
    fs::create_directory_symlink(root, home / "app-link");
    write(data() / "projects.json", projects_file_text({{"x", "app", (home / "app-link").string()}}));
    EXPECT_EQ(*resolve_in_project("x", "src"), root / "src");
    EXPECT_EQ(*resolve_in_project("x", "../app/README.md"), root / "README.md");
}

TEST_F(PathGuard, LocateAnswersALinkItselfButNeverOneThatLeadsOut) {
    // Here a final link is answered as itself rather than as its target, while links earlier in
    // the path are still followed.
    EXPECT_EQ(*locate_in_project(id, "in_link"), root / "in_link");
    EXPECT_EQ(*locate_in_project(id, "in_link/notes.txt"), root / "src" / "notes.txt");
    EXPECT_EQ(*locate_in_project(id, "src/notes.txt"), root / "src" / "notes.txt");
    EXPECT_EQ(*locate_in_project(id, "/"), root);
    EXPECT_EQ(locate_in_project(id, "out_link").error(), escapes);
    EXPECT_EQ(locate_in_project(id, "dangling").error(), escapes);
    // A link outside that leads back in is still outside.
    fs::create_symlink(root / "README.md", home / "outside" / "back_in");
    EXPECT_EQ(locate_in_project(id, "out_link/back_in").error(), escapes);
}

TEST(PathIsInside, ComparesNamesNotText) {
    // "/a/bc" starts with the text "/a/b" but is not inside it, and "/a/B" differs from "/a/b"
    // only in case; a trailing slash on the root is accepted.
    struct {
        const char* root;
        const char* target;
        bool inside;
    } cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c/d", true}, {"/a/b/", "/a/b/c", true},
        {"/a/b", "/a/bc", false}, {"/a/b", "/a/bc/d", false}, {"/a/b", "/a", false},
        {"/a/b", "/", false},     {"/", "/anything", true},   {"/a/B", "/a/b/c", false},
    };
    for (auto& c : cases) EXPECT_EQ(path_is_inside(c.root, c.target), c.inside) << c.root << " " << c.target;
}

}  // namespace
}  // namespace kva::workspace_tests
