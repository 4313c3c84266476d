/*
 * Tests session storage, one file per session under the data folder's sessions/<project>. It
 * covers a strict record reader that takes object or four-element array forms with exact error
 * texts, and a compact writer with sorted message keys. It also covers the save, list and delete
 * commands. Project and session ids are checked before any file is touched. Listing reads every
 * entry in the folder, skips what is not a valid session and orders the rest newest first.
 */
#include "core/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/commands.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

class Sessions : public home_test {
protected:
    // Folder holding one project's session files.
    fs::path folder(const std::string& project) { return data() / "sessions" / project; }

    // Goes through the save_session command, so argument errors are worded by the command layer.
    result<ordered_json> save(const std::string& project, const json& session) {
        return call(save_session_command, "save_session", {{"project", project}, {"session", session}});
    }
    result<ordered_json> list(const std::string& project) {
        return call(list_sessions_command, "list_sessions", {{"project", project}});
    }
    // On failure, answers a one-element vector holding the error, so a failed listing still shows
    // in a comparison with the expected ids.
    std::vector<std::string> listed_ids(const std::string& project) {
        std::vector<std::string> ids;
        auto listed = list(project);
        if (!listed) return {"error: " + listed.error()};
        for (auto& s : *listed) ids.push_back(s["id"].get<std::string>());
        return ids;
    }
};

// The explicit length keeps the NUL byte inside the id.
const std::string nul_text("a\0b", 3);

TEST(SessionRecord, ReadsObjectAndArrayFormsStrictly) {
    struct {
        const char* text;
        // A null error means the text must read; otherwise the exact message must match.
        const char* error;
    } cases[] = {
        {R"({"id":"s","title":"t","updated":7,"messages":[]})", nullptr},
        {R"({"messages":null,"updated":0,"title":"","id":"","extra":1})", nullptr},
        {R"(["s","t",18446744073709551615,{"a":1}])", nullptr},
        {R"(["s","t",7])", "invalid length 3, expected struct Session with 4 elements"},
        {R"(["s","t",7,[],1])", "invalid length 5, expected struct Session with 4 elements"},
        {R"({"id":"s","title":"t","updated":7})", "missing field `messages`"},
        {R"({"title":"t","updated":7,"messages":[]})", "missing field `id`"},
        {R"({"id":"s","title":"t","updated":-1,"messages":[]})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"s","title":"t","updated":7.0,"messages":[]})", "invalid type: floating point `7.0`, expected u64"},
        {R"({"id":"s","title":"t","updated":1e3,"messages":[]})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"id":"s","title":"t","updated":"7","messages":[]})", "invalid type: string \"7\", expected u64"},
        {R"({"id":5,"title":"t","updated":7,"messages":[]})", "invalid type: integer `5`, expected a string"},
        {R"("s")", "invalid type: string \"s\", expected struct Session"},
    };
    // Array records need exactly four elements, while object records take unknown members and any
    // member order. updated must be a non-negative integer in the u64 range written without a
    // fraction or exponent; 1e3 is reported as 1000.0.
    for (auto& c : cases) {
        auto s = session_from_json(json::parse(c.text));
        if (!c.error) {
            EXPECT_TRUE(s) << c.text << ": " << s.error();
        } else {
            ASSERT_FALSE(s) << c.text;
            EXPECT_EQ(s.error(), c.error) << c.text;
        }
    }
}

TEST(SessionRecord, ExactCompactTextWithSortedMessageKeys) {
    // Message keys come out sorted at every depth, while the record's own fields keep the order
    // id, title, updated, messages.
    Session s{"s1", "T \"q\"", 5, json::parse(R"({"z":1,"a":[3,1,{"b":2,"a":1.5}],"é":"\n"})")};
    EXPECT_EQ(session_file_text(s),
              R"({"id":"s1","title":"T \"q\"","updated":5,"messages":{"a":[3,1,{"a":1.5,"b":2}],"z":1,"é":"\n"}})");
}

TEST_F(Sessions, SaveWritesOneFileHoldingTheLastSession) {
    json first = {{"id", "chat"}, {"title", "one"}, {"updated", 1}, {"messages", json::array()}};
    json second = json::array({"chat", "two", 2, json::array({{{"role", "user"}, {"content", "hi"}}})});
    ASSERT_TRUE(save("p1", first));
    auto saved = save("p1", second);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->is_null());
    // Saving an array-form record under an existing id replaces the file and writes the object
    // form.
    EXPECT_EQ(read(folder("p1") / "chat.json"),
              R"({"id":"chat","title":"two","updated":2,"messages":[{"content":"hi","role":"user"}]})");
    // Exactly one file remains in the folder: no temporary or extra file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder("p1")), fs::directory_iterator()), 1);
}

TEST_F(Sessions, SavingOverAFileTheListSkippedKeepsItAside) {
    // Unreadable text under the session's file name; saving over it copies it to chat.json.bad
    // first.
    write(folder("p1") / "chat.json", "{\"id\": \"chat\", truncated");
    json session = {{"id", "chat"}, {"title", "t"}, {"updated", 1}, {"messages", json::array()}};
    ASSERT_TRUE(save("p1", session));
    EXPECT_EQ(read(folder("p1") / "chat.json.bad"), "{\"id\": \"chat\", truncated");
    ASSERT_TRUE(save("p1", session));  // a readable file is simply replaced
    // The kept copy is unchanged, since the second save found readable text and made no new copy.
    EXPECT_EQ(read(folder("p1") / "chat.json.bad"), "{\"id\": \"chat\", truncated");
    EXPECT_EQ(listed_ids("p1"), std::vector<std::string>{"chat"});
}

TEST_F(Sessions, EmptySessionIdIsAllowed) {
    // An empty id gives a file named only by the extension, and null messages are accepted.
    ASSERT_TRUE(save("p1", json::array({"", "t", 1, nullptr})));
    EXPECT_TRUE(fs::exists(folder("p1") / ".json"));
}

TEST_F(Sessions, BadIdsAreRefusedBeforeAnythingIsTouched) {
    json good = json::array({"s", "t", 1, json::array()});
    // Every bad project id is refused with the same text by all three commands.
    for (const std::string& project : {std::string(), std::string("."), std::string(".."), std::string("a.b"), std::string("a/b"),
                                       std::string("a\\b"), std::string("c:"), nul_text}) {
        for (auto r : {save(project, good), list(project),
                       call(delete_session_command, "delete_session", {{"project", project}, {"id", "s"}})}) {
            ASSERT_FALSE(r) << project;
            EXPECT_EQ(r.error(), "unknown project") << project;
        }
    }
    for (const std::string& id :
         {std::string("a.b"), std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("c:x"), nul_text}) {
        // Session ids holding a dot, a separator, a colon or NUL are refused by both save and
        // delete.
        auto saved = save("p1", json::array({id, "t", 1, json::array()}));
        ASSERT_FALSE(saved) << id;
        EXPECT_EQ(saved.error(), "bad session id");
        auto deleted = call(delete_session_command, "delete_session", {{"project", "p1"}, {"id", id}});
        ASSERT_FALSE(deleted) << id;
        EXPECT_EQ(deleted.error(), "bad session id");
    }
    // No command created the sessions folder, so every check ran before any directory was made.
    EXPECT_FALSE(fs::exists(data() / "sessions"));
}

TEST_F(Sessions, UnknownProjectComesBeforeBadSessionId) {
    // Both ids are bad here, and the project check comes first.
    auto r = save("..", json::array({"a.b", "t", 1, json::array()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown project");
}

TEST_F(Sessions, InvalidSessionArgumentIsTheCommandLayersError) {
    auto r = save("p1", {{"id", "s"}, {"title", "t"}, {"updated", 1}});
    ASSERT_FALSE(r);
    // The missing member is found while the argument is parsed, so the command layer adds its own
    // prefix to the reader's text.
    EXPECT_EQ(r.error(), "invalid args `session` for command `save_session`: missing field `messages`");
}

TEST_F(Sessions, ListIsNewestFirstAndEqualTimesKeepTheListingOrder) {
    struct {
        const char* id;
        int updated;
    } saved[] = {{"a", 5}, {"b", 9}, {"c", 5}, {"d", 1}, {"e", 5}, {"f", 9}};
    for (auto& s : saved) ASSERT_TRUE(save("p1", json::array({s.id, "t", s.updated, json::array()})));

    std::vector<std::pair<int, std::string>> expected;
    // The expected order starts from the folder's own listing order and is then stably sorted by
    // time, newest first, because sessions with equal times keep the order in which the folder
    // lists them.
    for (auto& entry : fs::directory_iterator(folder("p1"))) {
        std::string id = entry.path().stem().string();
        auto it = std::find_if(std::begin(saved), std::end(saved), [&](auto& s) { return s.id == id; });
        expected.emplace_back(it->updated, id);
    }
    std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first > y.first; });
    std::vector<std::string> expected_ids;
    for (auto& e : expected) expected_ids.push_back(e.second);
    EXPECT_EQ(listed_ids("p1"), expected_ids);
}

TEST_F(Sessions, ListReadsEveryFileAndSkipsWhatIsNotAValidSession) {
    fs::path dir = folder("p1");
    struct {
        const char* file;
        std::string content;
        bool listed;
    } files[] = {
        {"good.json", R"({"id":"good","title":"t","updated":3,"messages":[1]})", true},
        {"other.txt", R"( ["from-txt","t",2,{}] )", true},
        {"named-differently.json", R"(["inner-id","t",1,null])", true},
        {"no-messages.json", R"({"id":"x","title":"t","updated":1})", false},
        {"negative.json", R"({"id":"x","title":"t","updated":-1,"messages":[]})", false},
        {"fraction.json", R"({"id":"x","title":"t","updated":1.5,"messages":[]})", false},
        {"twice.json", R"({"id":"x","id":"y","title":"t","updated":1,"messages":[]})", false},
        {"messages-twice.json", R"({"id":"x","title":"t","updated":1,"messages":[],"messages":[]})", false},
        // The messages are the page's data and an unknown member is skipped:
        // a key repeated there leaves the session listed.
        {"repeat-in-message.json", R"({"id":"rep","title":"t","updated":5,"messages":[{"role":"user","role":"tool"}]})", true},
        {"repeat-unknown.json", R"({"id":"unk","x":{"a":1,"a":2},"x":3,"title":"t","updated":4,"messages":[]})", true},
        {"trailing.json", R"(["x","t",1,[]] x)", false},
        {"broken.json", "{", false},
        {"latin1.json", "[\"x\",\"\xE9\",1,[]]", false},
        {"bom.json", "\xEF\xBB\xBF[\"x\",\"t\",1,[]]", false},
    };
    // Files with any name are read, not only .json, and the listed id comes from the content, not
    // the file name.
    for (auto& f : files) write(dir / f.file, f.content);
    // A directory whose name ends in .json is skipped too.
    fs::create_directories(dir / "sub.json");
    // Listed newest first: rep (5), unk (4), good (3), from-txt (2), inner-id (1). Missing
    // messages, a negative or fractional time, a repeated record field, trailing text, broken
    // JSON, invalid UTF-8 and a byte-order mark are all skipped.
    EXPECT_EQ(listed_ids("p1"), (std::vector<std::string>{"rep", "unk", "good", "from-txt", "inner-id"}));
    auto all = *list("p1");
    EXPECT_EQ(to_compact(all[2]), R"({"id":"good","title":"t","updated":3,"messages":[1]})");
    // As the page's own reader would take it: the last of the two keys counts.
    EXPECT_EQ(to_compact(all[0]), R"({"id":"rep","title":"t","updated":5,"messages":[{"role":"tool"}]})");
}

TEST_F(Sessions, ListOfANewWorkspaceIsEmptyAndMakesItsFolder) {
    // Listing a project never seen answers an empty list and creates its folder.
    auto listed = list("fresh");
    ASSERT_TRUE(listed);
    EXPECT_EQ(to_compact(*listed), "[]");
    EXPECT_TRUE(fs::is_directory(folder("fresh")));
}

TEST_F(Sessions, DeleteRemovesTheFileOrAnswersTheSystemsText) {
    ASSERT_TRUE(save("p1", json::array({"s", "t", 1, json::array()})));
    auto deleted = call(delete_session_command, "delete_session", {{"project", "p1"}, {"id", "s"}});
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->is_null());
    EXPECT_FALSE(fs::exists(folder("p1") / "s.json"));
    auto again = call(delete_session_command, "delete_session", {{"project", "p1"}, {"id", "s"}});
    ASSERT_FALSE(again);
    // Deleting a missing file answers the system's error text with its code.
    EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kva::workspace_tests
