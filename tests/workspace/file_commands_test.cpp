/*
 * Tests the project-scoped file commands (tree, read, write, create, delete, rename) and the
 * low-level text writer against a real temporary home folder. The fixture registers a project
 * folder under home and places a secret file outside it. Escapes through "..", leading separators
 * and symlinks are then checked by asserting that the outside file keeps its text. Commands go
 * through run, which adds the project id, and their answers are checked as JSON or as the error
 * text. The FullDisk fixture mounts a small tmpfs over the project folder so that writes run out
 * of space.
 */
#include "workspace/file_commands.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/projects.hpp"
#include "workspace/agent_tools.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

// The answer for a missing entry is the system's text with its errno appended; several tests
// compare against this one text.
constexpr const char* not_found = "No such file or directory (os error 2)";

class FileCommands : public home_test {
protected:
    void SetUp() override {
        home_test::SetUp();
        root = home / "code" / "app";
        fs::create_directories(root);
        // The secret file sits at home/outside, so "../../outside/..." taken from root reaches it;
        // tests check that it still reads "secret".
        write(home / "outside" / "secret.txt", "secret");
        // add_project answers the project whose id every command call needs; if it fails, the
        // ASSERT ends the test here.
        auto added = add_project(root.string());
        ASSERT_TRUE(added) << added.error();
        id = added->id;
    }

    result<ordered_json> run(command_handler handler, const char* name, json args) {
        // Any "project" key in args is overwritten, so each call is scoped to this fixture's
        // project.
        args["project"] = id;
        return call(handler, name, args);
    }
    // The listing as "name:dir:size" texts, in answer order.
    std::vector<std::string> tree(const std::string& path) {
        auto listed = run(fs_tree_command, "fs_tree", {{"path", path}});
        // A failed listing becomes a one-element vector, so vector comparisons also show error
        // cases and their text.
        if (!listed) return {"error: " + listed.error()};
        std::vector<std::string> out;
        // For example, the entry {"path":"src","dir":true,"size":0} becomes "src:dir:0".
        for (auto& e : *listed)
            out.push_back(e["path"].get<std::string>() + (e["dir"].get<bool>() ? ":dir:" : ":file:") +
                          std::to_string(e["size"].get<std::uint64_t>()));
        return out;
    }
    // A success is turned into a text that cannot equal an expected error, so the check fails and
    // prints the answer.
    std::string error_of(result<ordered_json> r) { return r ? "no error: " + r->dump() : r.error(); }

    fs::path root;
    std::string id;
};

TEST_F(FileCommands, TreeHidesWholeNamesAndListsTheRest) {
    // Each name is made as a folder at the top and as a file inside src, so hiding applies to both
    // kinds of entry.
    for (const char* name : {"node_modules", "target", "dist", "build", ".git", "vendor", "_deps", "__pycache__"}) {
        fs::create_directories(root / name);
        write(root / "src" / name, "");  // hidden as files too
    }
    fs::create_directories(root / ".github");
    write(root / ".env", "x=1");
    write(root / "Build", "");
    write(root / "build.txt", "");
    // Matching is on exact, case-sensitive whole names: "Build", "build.txt" and ".github" stay
    // listed. Folders come first with size 0, and files carry their byte count (".env" holds 3).
    EXPECT_EQ(tree(""),
              (std::vector<std::string>{".github:dir:0", "src:dir:0", ".env:file:3", "Build:file:0", "build.txt:file:0"}));
    // Every entry in src has a hidden name, so the answer is an empty list, not an error.
    EXPECT_EQ(tree("src"), std::vector<std::string>{});
}

TEST_F(FileCommands, TreeSortsFoldersFirstThenByUnicodeLowerCase) {
    write(root / "b.txt", "bb");
    fs::create_directories(root / "A");
    write(root / "a.txt", "a");
    write(root /
              "\xC3\x84"
              "b.txt",
          "");  // "Äb": lower-cased it sorts after "äa"
    write(root /
              "\xC3\xA4"
              "a.txt",
          "");
    fs::create_directories(root / "z");
    // Folders first, then files. In raw bytes the second non-ASCII name written would sort before
    // the first, so this order shows that the comparison uses the lower-cased names.
    EXPECT_EQ(tree(""), (std::vector<std::string>{"A:dir:0", "z:dir:0", "a.txt:file:1", "b.txt:file:2",
                                                  "\xC3\xA4"
                                                  "a.txt:file:0",
                                                  "\xC3\x84"
                                                  "b.txt:file:0"}));
}

TEST_F(FileCommands, TreeEqualLowerCaseNamesKeepTheListingOrder) {
    // The three names are equal once lower-cased, so the sort alone cannot order them.
    write(root / "readme", "");
    write(root / "README", "");
    write(root / "ReadMe", "");
    std::vector<std::string> listing;
    // The expected order is whatever directory iteration yields here, so the test shows that the
    // sort keeps equal names in listing order rather than fixing one.
    for (auto& e : fs::directory_iterator(root)) listing.push_back(e.path().filename().string() + ":file:0");
    EXPECT_EQ(tree(""), listing);
}

TEST_F(FileCommands, TreePathsCarryTheTrimmedPrefix) {
    write(root / "src" / "notes.txt", "n");
    write(root / "src" / "deep" / "x.txt", "");
    // Leading and trailing slashes and backslashes are trimmed, including repeated ones. Each
    // entry's path is the trimmed prefix joined to its name by one "/".
    for (const char* path : {"src", "/src/", "src\\", "\\/src//"})
        EXPECT_EQ(tree(path), (std::vector<std::string>{"src/deep:dir:0", "src/notes.txt:file:1"})) << path;
    // A nested prefix is carried whole into each entry's path.
    EXPECT_EQ(tree("src/deep"), std::vector<std::string>{"src/deep/x.txt:file:0"});
}

TEST_F(FileCommands, TreeShowsLinksAsLinksAndNamesLossily) {
    fs::create_directories(root / "real");
    // The link's target text "real" is four bytes. The listing reports the link as a non-folder of
    // size 4, its own size, not the folder it leads to.
    fs::create_directory_symlink("real", root / "linked");
    write(root / "bad\xFF.txt", "");
    auto listed = run(fs_tree_command, "fs_tree", {{"path", ""}});
    ASSERT_TRUE(listed);
    // The compact JSON also fixes the field order name, path, dir, size. A name that is not valid
    // UTF-8 shows the same replacement bytes in both name and path.
    EXPECT_EQ(to_compact(*listed), R"([{"name":"real","path":"real","dir":true,"size":0},)"
                                   R"({"name":"bad)"
                                   "\xEF\xBF\xBD"
                                   R"(.txt","path":"bad)"
                                   "\xEF\xBF\xBD"
                                   R"(.txt","dir":false,"size":0},)"
                                   R"({"name":"linked","path":"linked","dir":false,"size":4}])");
}

TEST_F(FileCommands, TreeOfAFileOrMissingFolderIsTheSystemsText) {
    write(root / "f.txt", "");
    // Listing a file answers the system's not-a-directory text.
    EXPECT_EQ(tree("f.txt"), std::vector<std::string>{"error: Not a directory (os error 20)"});
    EXPECT_EQ(tree("missing"), std::vector<std::string>{"error: " + std::string(not_found)});
    // The escape check comes before any system call, so its own text is answered rather than an OS
    // error.
    EXPECT_EQ(tree("../../outside"), std::vector<std::string>{"error: path escapes the project folder"});
}

TEST_F(FileCommands, ReadAnswersTextUpToTheLimit) {
    // A file of exactly max_text_file_size bytes is read whole; one byte more is refused before
    // reading.
    write(root / "exact.txt", std::string(max_text_file_size, 'a'));
    write(root / "over.txt", std::string(max_text_file_size + 1, 'a'));
    write(root / "crlf.txt", "\xEF\xBB\xBFline\r\n");
    auto exact = run(fs_read_command, "fs_read", {{"path", "exact.txt"}});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->get<std::string>().size(), max_text_file_size);
    EXPECT_EQ(error_of(run(fs_read_command, "fs_read", {{"path", "over.txt"}})), "file too large to open");
    // The leading bytes and the CRLF ending come back byte for byte, and the leading "/" is
    // trimmed as in the tree.
    EXPECT_EQ(run(fs_read_command, "fs_read", {{"path", "/crlf.txt"}})->get<std::string>(), "\xEF\xBB\xBFline\r\n");
}

TEST_F(FileCommands, ReadFailuresAreAllNotATextFile) {
    fs::create_directories(root / "folder");
    write(root / "latin1.txt", "caf\xE9");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // The link is made before its target fifo exists, so fifo_link ends up as a link to a fifo.
    fs::create_symlink("fifo_target", root / "fifo_link");
    ASSERT_EQ(::mkfifo((root / "fifo_target").c_str(), 0600), 0);
    // A missing file, a folder, content that is not UTF-8, a fifo and a link to a fifo all answer
    // one text. The tree, by contrast, passes the system's text through. The fifo cases also show
    // that reading does not wait for a writer.
    for (const char* path : {"missing.txt", "folder", "latin1.txt", "fifo", "fifo_link"})
        EXPECT_EQ(error_of(run(fs_read_command, "fs_read", {{"path", path}})), "not a text file") << path;
    // The escape check keeps its own text, distinct from "not a text file".
    EXPECT_EQ(error_of(run(fs_read_command, "fs_read", {{"path", "../../outside/secret.txt"}})),
              "path escapes the project folder");
}

TEST_F(FileCommands, WriteReplacesContentAndStaysInside) {
    ASSERT_TRUE(run(fs_write_command, "fs_write", {{"path", "a.txt"}, {"content", "a longer first text"}}));
    // The shorter second write leaves no tail of the first text, so the content is replaced, not
    // overwritten in place. The answer is JSON null.
    auto written = run(fs_write_command, "fs_write", {{"path", "/a.txt"}, {"content", "short\n"}});
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->is_null());
    EXPECT_EQ(read(root / "a.txt"), "short\n");
    // Empty content truncates the file to zero bytes.
    ASSERT_TRUE(run(fs_write_command, "fs_write", {{"path", "a.txt"}, {"content", ""}}));
    EXPECT_EQ(fs::file_size(root / "a.txt"), 0u);

    // Writing does not create missing parent folders.
    EXPECT_EQ(error_of(run(fs_write_command, "fs_write", {{"path", "newdir/x.txt"}, {"content", "x"}})), not_found);
    EXPECT_EQ(error_of(run(fs_write_command, "fs_write", {{"path", "../../outside/secret.txt"}, {"content", "x"}})),
              "path escapes the project folder");
    // A link inside the project that leads outside is refused by the guard, and the outside file
    // keeps its content.
    fs::create_symlink(home / "outside" / "secret.txt", root / "out_file_link");
    EXPECT_EQ(error_of(run(fs_write_command, "fs_write", {{"path", "out_file_link"}, {"content", "x"}})),
              "path escapes the project folder");
    EXPECT_EQ(read(home / "outside" / "secret.txt"), "secret");
}

TEST_F(FileCommands, TheWriterNeverFollowsAFinalLinkNorWaitsOnAFifo) {
    fs::create_symlink(home / "outside" / "secret.txt", root / "link");
    // write_text_file is called directly, past the command's guard, so only its own refusal to
    // follow a final symlink keeps the outside file unchanged.
    auto through_link = write_text_file(root / "link", "x");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read(home / "outside" / "secret.txt"), "secret");

    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // Neither a fifo nor a folder (root itself) can be written; the fifo case returns instead of
    // blocking.
    EXPECT_FALSE(write_text_file(root / "fifo", "x"));
    EXPECT_FALSE(write_text_file(root, "x"));
}

TEST_F(FileCommands, WriteKeepsTheFilesModeAndOwnerAndNewFilesFollowTheUmask) {
    write(root / "run.sh", "echo 1\n");
    ASSERT_EQ(::chmod((root / "run.sh").c_str(), 0750), 0);
    // Changing the owner needs root, so as another user only the mode is checked.
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown((root / "run.sh").c_str(), 4321, 4322), 0);
    }
    ASSERT_TRUE(run(fs_write_command, "fs_write", {{"path", "run.sh"}, {"content", "echo 2\n"}}));
    struct stat st {};
    ASSERT_EQ(::stat((root / "run.sh").c_str(), &st), 0);
    // After replacing the content, the file keeps its mode 0750, and its owner when that could be
    // set.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (root_user) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(read(root / "run.sh"), "echo 2\n");

    // With umask 027, a new file's 0666 becomes 0640. The old mask is restored at once so later
    // code sees it again.
    mode_t was = ::umask(027);
    auto created = run(fs_write_command, "fs_write", {{"path", "new.txt"}, {"content", "n"}});
    ::umask(was);
    ASSERT_TRUE(created);
    ASSERT_EQ(::stat((root / "new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing is left beside the files.
    EXPECT_EQ(tree(""), (std::vector<std::string>{"new.txt:file:1", "run.sh:file:7"}));
}

// The workspace folder on a 1 MB tmpfs: room for the file, not for a second
// copy of it. Mounting needs root (the suite runs as root in CI).
class FullDisk : public FileCommands {
protected:
    void SetUp() override {
        // The base SetUp creates and registers root; the tmpfs is then mounted over that same
        // folder.
        FileCommands::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a 1 MB tmpfs needs root";
        if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a 1 MB tmpfs here: " << std::strerror(errno);
        // TearDown unmounts only when this SetUp mounted.
        mounted = true;
    }
    void TearDown() override {
        // MNT_DETACH detaches the mount even if something still uses it, before the base fixture
        // tears down.
        if (mounted) ::umount2(root.c_str(), MNT_DETACH);
        FileCommands::TearDown();
    }
    bool mounted = false;
};

TEST_F(FullDisk, EveryWriterLeavesTheOldFileWholeAndSaysWhy) {
    std::string original;
    // original grows to just over 600000 bytes. With bigger at 600000 bytes, both cannot fit in 1
    // MB, so a writer that writes a new copy before dropping the old one runs out of space.
    for (int i = 1; original.size() < 600000; i++) original += "line " + std::to_string(i) + "\n";
    const std::string bigger(600000, 'n');
    const struct {
        const char* writer;
        std::function<std::string()> write;
    } cases[] = {
        {"fs_write",
         [&] {
             return error_of(run(fs_write_command, "fs_write", {{"path", "big.txt"}, {"content", bigger}}));
         }},
        {"write_file",
         [&] {
             auto r = run_tool(id, "write_file", {{"path", "big.txt"}, {"content", bigger}});
             return r ? "no error: " + *r : r.error();
         }},
        {"edit_file",
         [&] {
             auto r = run_tool(id, "edit_file", {{"path", "big.txt"}, {"old_text", "line 6\n"}, {"new_text", bigger}});
             return r ? "no error: " + *r : r.error();
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a freshly written original, so one case's outcome cannot shape the
        // next.
        write(root / "big.txt", original);
        // Each writer answers the disk-full text, leaves the old content whole, and leaves no
        // other entry in the folder.
        EXPECT_EQ(c.write(), "No space left on device (os error 28)") << c.writer;
        EXPECT_EQ(read(root / "big.txt"), original) << c.writer;
        EXPECT_EQ(tree(""), std::vector<std::string>{"big.txt:file:" + std::to_string(original.size())}) << c.writer;
    }
}

TEST_F(FileCommands, ALossilyListedNameReachesItsOwnEntryOrNone) {
    const std::string shown = "x\xEF\xBF\xBD.txt";  // how "x\xFF.txt" is listed
    write(root / "x\xFF.txt", "raw");
    write(root / "d\xFE" / "in.txt", "inner");
    // Both the folder and the file names carry invalid bytes, and each is listed with replacement
    // bytes in their place.
    EXPECT_EQ(tree(""), (std::vector<std::string>{"d\xEF\xBF\xBD:dir:0", shown + ":file:3"}));
    // A lossily listed path leads back to the raw entry while it is the only entry shown under
    // that name, also as a folder step.
    EXPECT_EQ(run(fs_read_command, "fs_read", {{"path", shown}})->get<std::string>(), "raw");
    EXPECT_EQ(run(fs_read_command, "fs_read", {{"path", "d\xEF\xBF\xBD/in.txt"}})->get<std::string>(), "inner");
    // Writing through the shown name updates the raw-named file; no file of the shown name is
    // created.
    ASSERT_TRUE(run(fs_write_command, "fs_write", {{"path", shown}, {"content", "saved"}}));
    EXPECT_EQ(read(root / "x\xFF.txt"), "saved");
    EXPECT_FALSE(fs::exists(root / shown));

    // A real file of the shown name beside it: the listed path stands for
    // both, so no action guesses between them.
    write(root / shown, "real");
    // The ambiguity error names the shown path, and every action answers it without touching
    // either file.
    const std::string ambiguous = "ambiguous name: more than one entry is shown as " + shown + " (a name that is not UTF-8)";
    EXPECT_EQ(error_of(run(fs_delete_command, "fs_delete", {{"path", shown}})), ambiguous);
    EXPECT_EQ(error_of(run(fs_read_command, "fs_read", {{"path", shown}})), ambiguous);
    EXPECT_EQ(error_of(run(fs_write_command, "fs_write", {{"path", shown}, {"content", "x"}})), ambiguous);
    EXPECT_EQ(error_of(run(fs_rename_command, "fs_rename", {{"from", shown}, {"to", "y.txt"}})), ambiguous);
    EXPECT_EQ(read(root / shown), "real");
    EXPECT_EQ(read(root / "x\xFF.txt"), "saved");

    // Alone again, the delete of the listed row removes that row's file.
    fs::remove(root / shown);
    // With the real file gone, the shown name matches one entry again, and delete removes the
    // raw-named file.
    ASSERT_TRUE(run(fs_delete_command, "fs_delete", {{"path", shown}}));
    EXPECT_FALSE(fs::exists(root / "x\xFF.txt"));
    EXPECT_EQ(tree(""), std::vector<std::string>{"d\xEF\xBF\xBD:dir:0"});
}

TEST_F(FileCommands, CreateMakesEmptyFilesAndFoldersOnce) {
    ASSERT_TRUE(run(fs_create_command, "fs_create", {{"path", "notes.md"}, {"dir", false}}));
    EXPECT_TRUE(fs::is_regular_file(root / "notes.md"));
    EXPECT_EQ(fs::file_size(root / "notes.md"), 0u);
    ASSERT_TRUE(run(fs_create_command, "fs_create", {{"path", "pkg"}, {"dir", true}}));
    EXPECT_TRUE(fs::is_directory(root / "pkg"));

    // An existing folder or file is refused whatever the dir flag says.
    for (bool dir : {true, false}) {
        EXPECT_EQ(error_of(run(fs_create_command, "fs_create", {{"path", "pkg"}, {"dir", dir}})), "already exists");
        EXPECT_EQ(error_of(run(fs_create_command, "fs_create", {{"path", "notes.md"}, {"dir", dir}})), "already exists");
    }
    // Creating does not make missing parent folders.
    EXPECT_EQ(error_of(run(fs_create_command, "fs_create", {{"path", "newdir/notes.md"}, {"dir", false}})), not_found);
    // dir must be a JSON boolean; the argument error names the key, the command and the value's
    // type.
    EXPECT_EQ(error_of(run(fs_create_command, "fs_create", {{"path", "x"}, {"dir", "yes"}})),
              "invalid args `dir` for command `fs_create`: invalid type: string \"yes\", expected a boolean");
}

// The editor makes the folders of a file it recreates one level at a time
// (a folder is made only below one that exists): each level passes the
// guard, so none is made through a link that leads out.
TEST_F(FileCommands, FoldersMadeOneLevelAtATimeStayInside) {
    // A link inside the project to the outside folder, so a folder made "through" it would land
    // outside.
    fs::create_directory_symlink(home / "outside", root / "out");
    const struct {
        const char* path;
        const char* error;  // nullptr: made
    } steps[] = {
        {"src/deep", "No such file or directory (os error 2)"},  // two levels at once
        {"src", nullptr},
        {"src/deep", nullptr},
        {"out/new", "path escapes the project folder"},
        {"src/../../escaped", "path escapes the project folder"},
        {"src/deep", "already exists"},
    };
    // The steps run in order and depend on each other: "src/deep" fails before "src" exists,
    // succeeds after it, and is finally "already exists".
    for (const auto& step : steps) {
        auto made = run(fs_create_command, "fs_create", {{"path", step.path}, {"dir", true}});
        if (step.error) EXPECT_EQ(error_of(made), step.error) << step.path;
        else EXPECT_TRUE(made) << step.path;
    }
    EXPECT_TRUE(fs::is_directory(root / "src" / "deep"));
    EXPECT_FALSE(fs::exists(home / "outside" / "new"));
    // "src/../../escaped" would resolve to home/code/escaped; it must not exist.
    EXPECT_FALSE(fs::exists(home / "code" / "escaped"));
}

TEST_F(FileCommands, DeleteRemovesFilesAndWholeFolders) {
    write(root / "f.txt", "x");
    write(root / "pkg" / "deep" / "y.txt", "y");
    // A link to the outside folder inside the folder about to be deleted; the whole-folder delete
    // must remove the link, not what it leads to.
    fs::create_directory_symlink(home / "outside", root / "pkg" / "out");
    ASSERT_TRUE(run(fs_delete_command, "fs_delete", {{"path", "f.txt"}}));
    EXPECT_FALSE(fs::exists(root / "f.txt"));
    ASSERT_TRUE(run(fs_delete_command, "fs_delete", {{"path", "pkg"}}));
    EXPECT_FALSE(fs::exists(root / "pkg"));
    EXPECT_EQ(read(home / "outside" / "secret.txt"), "secret");  // a link inside is not followed
    // Deleting an entry that is gone answers the missing-entry text.
    EXPECT_EQ(error_of(run(fs_delete_command, "fs_delete", {{"path", "f.txt"}})), not_found);
}

TEST_F(FileCommands, DeletingALinkRemovesTheLinkOnly) {
    write(root / "src" / "a.txt", "a");
    fs::create_directory_symlink("src", root / "dir_link");
    fs::create_symlink("src/a.txt", root / "file_link");
    ASSERT_TRUE(run(fs_delete_command, "fs_delete", {{"path", "dir_link"}}));
    ASSERT_TRUE(run(fs_delete_command, "fs_delete", {{"path", "file_link"}}));
    // symlink_status checks the links themselves, since a plain exists would follow a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dir_link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file_link")));
    EXPECT_EQ(read(root / "src" / "a.txt"), "a");
}

TEST_F(FileCommands, TheWorkspaceFolderItselfCannotBeDeletedOrRenamed) {
    write(root / "keep.txt", "k");
    // Each of these paths reduces to the project folder itself, "src/.." too, though src does not
    // exist. All are refused for delete and for both ends of rename.
    for (const char* path : {"", "/", "\\", "//", ".", "src/.."}) {
        EXPECT_EQ(error_of(run(fs_delete_command, "fs_delete", {{"path", path}})), "bad path") << path;
        EXPECT_EQ(error_of(run(fs_rename_command, "fs_rename", {{"from", path}, {"to", "moved"}})), "bad path") << path;
        EXPECT_EQ(error_of(run(fs_rename_command, "fs_rename", {{"from", "keep.txt"}, {"to", path}})), "bad path") << path;
    }
    EXPECT_EQ(read(root / "keep.txt"), "k");
}

TEST_F(FileCommands, RenameMovesAndReplaces) {
    write(root / "a.txt", "a");
    write(root / "b.txt", "b");
    fs::create_directories(root / "sub");
    ASSERT_TRUE(run(fs_rename_command, "fs_rename", {{"from", "a.txt"}, {"to", "sub/a2.txt"}}));
    EXPECT_EQ(read(root / "sub" / "a2.txt"), "a");
    // Renaming onto an existing file replaces it.
    ASSERT_TRUE(run(fs_rename_command, "fs_rename", {{"from", "sub/a2.txt"}, {"to", "b.txt"}}));
    EXPECT_EQ(read(root / "b.txt"), "a");
    EXPECT_FALSE(fs::exists(root / "sub" / "a2.txt"));

    // A missing parent of the target, a missing source and an escaping target are each refused,
    // and b.txt stays where it is.
    EXPECT_EQ(error_of(run(fs_rename_command, "fs_rename", {{"from", "b.txt"}, {"to", "nodir/b.txt"}})), not_found);
    EXPECT_EQ(error_of(run(fs_rename_command, "fs_rename", {{"from", "missing"}, {"to", "x"}})), not_found);
    EXPECT_EQ(error_of(run(fs_rename_command, "fs_rename", {{"from", "b.txt"}, {"to", "../../outside/b.txt"}})),
              "path escapes the project folder");
    EXPECT_TRUE(fs::exists(root / "b.txt"));
}

TEST_F(FileCommands, RenamingALinkRenamesTheLink) {
    write(root / "src" / "a.txt", "a");
    fs::create_symlink("src/a.txt", root / "link");
    ASSERT_TRUE(run(fs_rename_command, "fs_rename", {{"from", "link"}, {"to", "src/link2"}}));
    // is_symlink does not follow links, so this shows that the link itself moved while its target
    // stayed.
    EXPECT_TRUE(fs::is_symlink(root / "src" / "link2"));
    EXPECT_TRUE(fs::exists(root / "src" / "a.txt"));
}

TEST_F(FileCommands, UnknownProjectIsTheGuardsText) {
    // call is used directly rather than run, so the given project id is passed unchanged.
    auto r = call(fs_read_command, "fs_read", {{"project", "0000000000000000"}, {"path", "a"}});
    EXPECT_EQ(error_of(r), "unknown project");
}

}  // namespace
}  // namespace kva::workspace_tests
