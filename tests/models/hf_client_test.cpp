/*
 * Tests the hub client: model search, the repository file listing, file downloads, the token sent
 * with each request, and the texts of its errors. The fixture points HF_ENDPOINT at the local
 * server `hub` and clears HF_TOKEN. Each test routes paths on `hub`, calls hf_search, hf_files or
 * download_model_body, and checks three things: the requests `hub` recorded, the files under
 * `home.models()`, and the progress lines `events` captured. A download needs the file listed with
 * a size first, so the tests call `list_file` or `serve_file` before downloading.
 */
#include "models/hf_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "bridge/commands.hpp"
#include "core/settings.hpp"
#include "models/model_library.hpp"
#include "models/model_servers.hpp"
#include "models/model_test_support.hpp"
#include "support/unbounded_bodies.hpp"
#include "support/recording_handle.hpp"
#include "support/stalls.hpp"
#include "support/stand_in_server.hpp"
#include "support/time_limit.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;
using test::body_framing;
using test::recorded_request;
using test::recording_handle;
using test::stand_in_reply;
using test::stand_in_server;

// Fixture shared by the client tests. Members are built in declaration order, so `hub` is already
// listening when SetUp reads its URL.
class HfClient : public ::testing::Test {
protected:
    // The endpoint gets a trailing "/" so every expected URL below also checks that it is dropped.
    // Clearing HF_TOKEN lets each test start from no token in the environment.
    void SetUp() override {
        ::setenv("HF_ENDPOINT", (hub.url() + "/").c_str(), 1);  // a trailing "/" is dropped
        ::unsetenv("HF_TOKEN");
    }
    // The API timeout is put back to 30 s here because ListingThatNeverEndsIsBoundedInSizeAndTime
    // lowers it to 2 s. Without this reset, that value would reach whatever test runs next.
    void TearDown() override {
        ::unsetenv("HF_ENDPOINT");
        ::unsetenv("HF_TOKEN");
        set_hub_api_timeout(std::chrono::seconds(30));
    }

    // Saves the default settings with only the token changed. Any other stored setting is
    // therefore reset to its default as well.
    void set_settings_token(const std::string& token) {
        Settings s = default_settings();
        s.hf_token = token;
        // An ASSERT inside a void helper returns only from the helper, so a failed save marks the
        // test failed but lets its body run on.
        ASSERT_TRUE(save_settings(s));
    }

    // The tree listing of "o/r" gives `file` the size `size` (besides the
    // files listed before).
    void list_file(const std::string& file, std::uint64_t size) {
        // `listing` keeps growing across calls, and the route is replaced with a snapshot of the
        // whole array. For example, list_file("a.gguf", 1) followed by list_file("b.gguf", 2)
        // makes the tree answer list both files.
        listing.push_back({{"type", "file"}, {"path", file}, {"size", size}});
        hub.route("GET", "/api/models/o/r/tree/main",
                  [text = listing.dump()](const recorded_request&) { return stand_in_reply::json(text); });
    }

    // "/o/r/resolve/main/<file>" answers `reply`, and the listing gives the
    // file `size` bytes.
    void serve_file(const std::string& file, stand_in_reply reply, std::uint64_t size) {
        list_file(file, size);
        // `reply` is captured by value, so every request for the file gets the same answer,
        // including any stream function it carries.
        hub.route("GET", "/o/r/resolve/main/" + file, [reply](const recorded_request&) { return reply; });
    }

    // The requests for files, leaving out the listings asked before each.
    std::vector<recorded_request> file_requests() const {
        // Keeps only requests for "/o/r/resolve/main/...", dropping the tree listing that a
        // download fetches first.
        std::vector<recorded_request> files;
        for (const auto& r : hub.requests())
            if (r.path.starts_with("/o/r/resolve/main/")) files.push_back(r);
        return files;
    }

    // Builds a file answer with the body framed as asked: with a length, chunked, or ending at
    // close.
    static stand_in_reply framed(std::string body, body_framing how) {
        stand_in_reply r = stand_in_reply::text(std::move(body));
        r.content_type = "application/octet-stream";  // as the hub serves files: never compressed
        r.framing = how;
        return r;
    }

    // Runs a command handler with its name and JSON payload. A fresh App is built for each call,
    // so no App state carries from one call to the next; events still go to the shared `events`
    // recorder.
    result<ordered_json> call(command_handler handler, const char* name, const json& payload) {
        App app;
        command_env env{app, events};
        return handler(command_args(name, payload), env);
    }

    // Temporary home directory whose models folder is where downloads land and where files count
    // as local.
    test::temp_home home;
    // Local server that plays the hub. It records every request it receives.
    stand_in_server hub;
    // Captures the progress events the client emits as text lines.
    recording_handle events;
    // Tree entries built up by `list_file`; it starts empty in each test.
    json listing = json::array();
};

TEST_F(HfClient, QueryIsEncodedByteByByte) {
    struct row {
        std::string query, encoded;
    };
    // A space becomes "+", the unreserved characters A-Z, a-z, 0-9, "-", ".", "_" and "~" are
    // kept, and every other byte becomes "%" with two uppercase hex digits. Bytes of 0x80 and
    // above are encoded one at a time, so "é" gives "%C3%A9".
    const row rows[] = {
        {"llama 3", "llama+3"},        {"", ""},
        {"caf\xC3\xA9", "caf%C3%A9"},  {"a&b=c", "a%26b%3Dc"},
        {"AZaz09-._~", "AZaz09-._~"},  {"/?#%+", "%2F%3F%23%25%2B"},
        {"\x01\x7f\xff", "%01%7F%FF"},
    };
    for (const row& r : rows) EXPECT_EQ(encode_query(r.query), r.encoded) << r.query;

    // The search sends its parameters in a fixed order. An empty query still sends "search=".
    hub.route("GET", "/api/models", [](const recorded_request&) { return stand_in_reply::json("[]"); });
    ASSERT_TRUE(hf_search("llama 3"));
    ASSERT_TRUE(hf_search(""));
    auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query, "search=llama+3&filter=gguf&sort=downloads&direction=-1&limit=40");
    EXPECT_EQ(seen[1].query, "search=&filter=gguf&sort=downloads&direction=-1&limit=40");
}

TEST_F(HfClient, SearchKeepsHubOrderAndFiltersElements) {
    // The answer mixes valid entries with entries that have no id, a null or numeric id, or an
    // empty id, plus bare strings and numbers. Only entries with a non-empty string id survive, in
    // the hub's order.
    hub.route("GET", "/api/models", [](const recorded_request&) {
        return stand_in_reply::json(R"([
            {"id": "b/first", "downloads": 900, "likes": 3},
            {"downloads": 5}, {"id": null}, {"id": 7}, {"id": ""}, "text", 12,
            {"id": "a/odd", "downloads": 1.5, "likes": -2},
            {"id": "c/plain"}
        ])");
    });
    auto result = call(hf_search_command, "hf_search", json{{"q", "x"}});
    ASSERT_TRUE(result) << result.error();
    // "a/odd" shows that a fractional or negative count becomes 0. "c/plain" shows that missing
    // counts also become 0.
    EXPECT_EQ(result->dump(), R"([{"id":"b/first","downloads":900,"likes":3},)"
                              R"({"id":"a/odd","downloads":0,"likes":0},{"id":"c/plain","downloads":0,"likes":0}])");
}

TEST_F(HfClient, SearchAnswersThatAreNotAListAreEmptyAndBadJsonIsAnError) {
    std::string answer = R"({"error":"x"})";
    // `answer` is captured by reference, so assigning it below changes what the next request
    // receives.
    hub.route("GET", "/api/models", [&](const recorded_request&) { return stand_in_reply::json(answer); });
    // A JSON object rather than an array gives an empty result, not an error.
    auto empty = hf_search("q");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    answer = "<html>";
    auto bad = hf_search("q");
    ASSERT_FALSE(bad);
    // Text that is not JSON fails, and the error says to try later before the parser's own
    // message.
    EXPECT_TRUE(bad.error().starts_with("the hub's answer is not JSON (try later): Failed to read JSON: ")) << bad.error();
}

TEST_F(HfClient, FilesAreGgufOnlySizedFromLfsSmallestFirstAndMarkedLocal) {
    // The listing holds a directory entry, a non-.gguf file, an uppercase ".GGUF" name and an
    // entry whose path is a number. None of these four appear in the result.
    hub.route("GET", "/api/models/o/r/tree/main", [](const recorded_request&) {
        return stand_in_reply::json(R"([
            {"type": "directory", "path": "sub", "size": 0},
            {"type": "file", "path": "big.gguf", "size": 10},
            {"type": "file", "path": "sub/small.gguf", "size": 5},
            {"type": "file", "path": "lfs.gguf", "size": 100, "lfs": {"size": 7, "oid": "x"}},
            {"type": "file", "path": "odd.gguf", "size": -1, "lfs": {"size": "7"}},
            {"type": "file", "path": "UPPER.GGUF", "size": 1},
            {"type": "file", "path": "README.md", "size": 1},
            {"type": "file", "path": 3},
            {"type": "file", "path": "first-of-equal.gguf", "size": 10}
        ])");
    });
    // A file already at the path the listing names marks that entry local.
    test::write_file(home.models() / "o/r/sub/small.gguf", "12345");

    auto files = call(hf_files_command, "hf_files", json{{"repo", "o/r"}});
    ASSERT_TRUE(files) << files.error();
    // Sorted by size, smallest first, with equal sizes kept in listing order (big before
    // first-of-equal). The "lfs" size wins over "size" (7, not 100). odd.gguf has a negative size
    // and a string "lfs" size, so it gets 0 and sorts first.
    EXPECT_EQ(files->dump(), R"([{"path":"odd.gguf","size":0,"local":false,"downloadable":true},)"
                             R"({"path":"sub/small.gguf","size":5,"local":true,"downloadable":true},)"
                             R"({"path":"lfs.gguf","size":7,"local":false,"downloadable":true},)"
                             R"({"path":"big.gguf","size":10,"local":false,"downloadable":true},)"
                             R"({"path":"first-of-equal.gguf","size":10,"local":false,"downloadable":true}])");
    auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A single recursive listing covers subdirectories such as "sub/".
    EXPECT_EQ(seen[0].target, "/api/models/o/r/tree/main?recursive=true");
}

TEST_F(HfClient, FileOnDiskUnderARefusedIdIsNotLocal) {
    // "a/../x.gguf" would resolve to o/r/x.gguf, which exists, but a refused name is never matched
    // against disk.
    hub.route("GET", "/api/models/o/r/tree/main",
              [](const recorded_request&) { return stand_in_reply::json(R"([{"path": "a/../x.gguf", "size": 1}])"); });
    // The file sits where the dot segment would lead.
    test::write_file(home.models() / "o/r/x.gguf", "1");
    auto files = hf_files("o/r");
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_FALSE((*files)[0].local);
}

// The listing marks what a download would refuse, by the download's own check.
TEST_F(HfClient, ListedNamesTheDownloadWouldRefuseAreNotDownloadable) {
    // Backslashes inside a name are allowed. A leading "..", a ".." or "." segment, an absolute
    // path, a drive prefix and an empty segment ("a//b") are refused.
    struct {
        const char* path;
        bool downloadable;
    } cases[] = {
        {"plain.gguf", true},   {"sub/dir/x.gguf", true}, {"sub\\x.gguf", true},   {"../up.gguf", false},
        {"a/../x.gguf", false}, {"/abs.gguf", false},     {"..\\win.gguf", false}, {"\\abs.gguf", false},
        {"C:\\x.gguf", false},  {"a//b.gguf", false},     {"./x.gguf", false},
    };
    json listing = json::array();
    for (const auto& c : cases) listing.push_back({{"path", c.path}, {"size", 1}});
    hub.route("GET", "/api/models/o/r/tree/main",
              [text = listing.dump()](const recorded_request&) { return stand_in_reply::json(text); });
    auto files = hf_files("o/r");
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), std::size(cases));
    for (const auto& c : cases) {
        auto file = std::find_if(files->begin(), files->end(), [&](const HfFile& f) { return f.path == c.path; });
        ASSERT_NE(file, files->end()) << c.path;
        EXPECT_EQ(file->downloadable, c.downloadable) << c.path;
        if (!c.downloadable) {
            // Every name the listing marks not downloadable also fails a download, with the same
            // error text.
            auto refused = download_model_body(events, "o/r", c.path);
            ASSERT_FALSE(refused) << c.path;
            EXPECT_EQ(refused.error(), "bad model id");
        }
    }
    // Refused downloads fail before they fetch even the listing, so only the one listing from
    // hf_files reaches the hub.
    EXPECT_EQ(hub.request_count(), 1u) << "a refused name is never asked for";
}

TEST_F(HfClient, RepositoryIdsThatCouldChangeTheUrlAreRefused) {
    // A repository id must be exactly two non-empty segments. Neither segment may be "." or "..",
    // nor contain "?", "#", a space, "%", a backslash or a newline.
    const char* refused[] = {"",      "o",    "o/r/x",  "../r", "o/..", "./r",  "o/r?x",
                             "o/r#x", "o/ r", "o/r%2F", "/r",   "o/",   "o\\r", "o/r\n"};
    for (const char* repo : refused) {
        auto files = hf_files(repo);
        ASSERT_FALSE(files) << repo;
        EXPECT_EQ(files.error(), "bad repository id") << repo;
        auto download = download_model_body(events, repo, "m.gguf");
        ASSERT_FALSE(download) << repo;
        EXPECT_EQ(download.error(), "bad repository id") << repo;
    }
    // Both calls refuse these ids before sending anything.
    EXPECT_EQ(hub.request_count(), 0u);

    // Letters, digits, "-", "." and "_" are accepted within a segment.
    hub.route("GET", "/api/models/Org-1/model.v2_x/tree/main",
              [](const recorded_request&) { return stand_in_reply::json("[]"); });
    EXPECT_TRUE(hf_files("Org-1/model.v2_x"));
}

TEST_F(HfClient, FilePathsAreEncodedSegmentBySegment) {
    hub.route("GET", "/o/r/resolve/main/*", [](const recorded_request&) { return stand_in_reply::text("gguf"); });
    // The name holds a space, "?", "#" and "%" to show how each is encoded.
    list_file("dir/a b?#%.gguf", 4);
    auto id = download_model_body(events, "o/r", "dir/a b?#%.gguf");
    ASSERT_TRUE(id) << id.error();
    // The returned id and the saved file keep the name as listed, not encoded.
    EXPECT_EQ(*id, "o/r/dir/a b?#%.gguf");
    auto seen = file_requests();
    ASSERT_EQ(seen.size(), 1u);
    // Each segment is percent-encoded separately, and the "/" between segments is kept.
    EXPECT_EQ(seen[0].target, "/o/r/resolve/main/dir/a%20b%3F%23%25.gguf");
    EXPECT_EQ(test::read_file(home.models() / "o/r/dir/a b?#%.gguf"), "gguf");

    auto bad = download_model_body(events, "o/r", "../../escape.gguf");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad model id");
    // One listing plus one file request; the "../" name is refused before any request.
    EXPECT_EQ(hub.request_count(), 2u);  // the listing and the file, none for the refused name
}

// A refusal or a failure says what to do in front of the client's own text.
TEST_F(HfClient, StatusErrorsSayWhatToDoBeforeTheClientText) {
    // The prefixes name the likely cause and what the user can do. Each error is the prefix, then
    // the URL, then ": status code N".
    const std::string repository =
        "the repository does not exist or needs a token with access (Settings \u2192 Hugging Face token): ";
    const std::string rate_limited = "the hub refused the request (rate limit: try later): ";
    const std::string token = "the hub did not accept the token (check it in Settings \u2192 Hugging Face token): ";
    const std::string hub_failed = "the hub failed to answer (try later): ";
    struct row {
        int code;
        std::string about_repository, about_search;
    };
    // Listing and download share `about_repository`, while search uses `about_search`. For
    // example, 401 suggests a missing token for the listing but a rejected token for a search. 404
    // on a search and 400 on either get no prefix at all.
    const row rows[] = {
        {401, repository, token},      {403, repository, rate_limited}, {404, repository, ""}, {429, rate_limited, rate_limited},
        {500, hub_failed, hub_failed}, {503, hub_failed, hub_failed},   {400, "", ""},
    };
    for (const row& r : rows) {
        const int code = r.code;
        SCOPED_TRACE(code);
        // Cleared per row, so the single-event check below sees only this row's download.
        events.clear();
        hub.route("GET", "/api/models/o/r/tree/main",
                  [code](const recorded_request&) { return stand_in_reply::text("no", code); });
        hub.route("GET", "/api/models", [code](const recorded_request&) { return stand_in_reply::text("no", code); });
        const std::string status = ": status code " + std::to_string(code);
        const std::string about_repository = r.about_repository;
        const std::string about_search = r.about_search;

        EXPECT_EQ(hf_files("o/r").error(), about_repository + hub.url("/api/models/o/r/tree/main?recursive=true") + status);
        EXPECT_EQ(hf_search("q").error(),
                  about_search + hub.url("/api/models?search=q&filter=gguf&sort=downloads&direction=-1&limit=40") + status);

        // The listing answers; the file is refused.
        serve_file("gone.gguf", stand_in_reply::text("no", code), 2);
        // The listing succeeds, so the failure comes from the file request itself.
        auto download = download_model_body(events, "o/r", "gone.gguf");
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error(), about_repository + hub.url("/o/r/resolve/main/gone.gguf") + status);
        // A refused file leaves no ".part" behind, unlike a download that stalls or is cut.
        EXPECT_FALSE(fs::exists(home.models() / "o/r/gone.part"));
        // The page's progress for the file ends with the same text.
        ordered_json ended = {{"done", 0}, {"error", download.error()}, {"finished", true}, {"id", "o/r/gone.gguf"}, {"pct", 0},
                              {"total", 0}};
        // The refused download emits exactly one event, with zero progress, marked finished and
        // carrying the error.
        EXPECT_EQ(events.lines(), std::vector<std::string>({"download://progress " + ended.dump()}));
    }
}

TEST_F(HfClient, DownloadThatStallsFailsWithItsTextAndKeepsThePartFile) {
    // While `limit` lives, the stall time is short; the expected error names 1 s.
    test::short_stall_limit limit;
    // The server sends 500 of 1000 bytes and then goes silent without closing.
    serve_file("stall.gguf", test::part_then_silence(hub, std::string(500, 'h'), 1000), 1000);
    auto result = download_model_body(events, "o/r", "stall.gguf");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the download stalled: no data for 1 s (" + hub.url("/o/r/resolve/main/stall.gguf") + ")");
    // The bytes that did arrive stay in the ".part" file, and no ".gguf" appears.
    EXPECT_EQ(test::read_file(home.models() / "o/r/stall.part"), std::string(500, 'h'));
    EXPECT_FALSE(fs::exists(home.models() / "o/r/stall.gguf"));
    auto last = events.payloads("download://progress").back();
    EXPECT_EQ(last["error"], result.error());
    EXPECT_EQ(last["finished"], true);
}

TEST_F(HfClient, TokenComesFromSettingsThenEnvironmentAndNeverFollowsARedirect) {
    // Second server that the file redirect points to, recording its own requests separately.
    stand_in_server storage;
    storage.route("GET", "/blob", [](const recorded_request&) { return stand_in_reply::text("weights"); });
    hub.route("GET", "/o/r/resolve/main/*",
              [&](const recorded_request&) { return stand_in_reply::redirect(storage.url("/blob")); });
    hub.route("GET", "/api/models", [](const recorded_request&) { return stand_in_reply::json("[]"); });
    list_file("m.gguf", 7);

    // The first search runs with no token at all. Then the environment token is set, and then the
    // settings token, which wins over it.
    ASSERT_TRUE(hf_search("q"));  // no token at all
    ::setenv("HF_TOKEN", "hf_env", 1);
    ASSERT_TRUE(hf_search("q"));
    // The leading space is sent as stored, so the header has two spaces after "Bearer".
    set_settings_token(" hf_stored");  // taken as stored, not trimmed
    ASSERT_TRUE(download_model_body(events, "o/r", "m.gguf"));

    auto seen = hub.requests();
    // Two searches, then the listing and the file request of the download; the blob itself is
    // fetched from `storage`.
    ASSERT_EQ(seen.size(), 4u);  // two searches, the listing and the file
    EXPECT_FALSE(seen[0].header("authorization"));
    EXPECT_EQ(seen[1].header("authorization"), "Bearer hf_env");
    EXPECT_EQ(seen[2].header("authorization"), "Bearer  hf_stored");
    EXPECT_EQ(seen[3].header("authorization"), "Bearer  hf_stored");
    ASSERT_EQ(storage.requests().size(), 1u);
    // The token is not sent to the host the redirect leads to.
    EXPECT_FALSE(storage.requests()[0].header("authorization"));
    EXPECT_EQ(test::read_file(home.models() / "o/r/m.gguf"), "weights");
}

TEST_F(HfClient, TokenWithControlCharactersIsRefusedWithoutShowingIt) {
    // Every path answers, so any request the client did send would be counted below.
    hub.route("*", "*", [](const recorded_request&) { return stand_in_reply::json("[]"); });
    // Tokens holding CR LF, a tab or DEL are refused. The error must not contain the token's text,
    // checked by looking for "hf_".
    for (const char* token : {"hf_a\r\nX-Injected: 1", "hf_\tb", "hf_\x7f"}) {
        set_settings_token(token);
        auto search = hf_search("q");
        ASSERT_FALSE(search);
        EXPECT_EQ(search.error().find("hf_"), std::string::npos) << search.error();
        auto download = download_model_body(events, "o/r", "m.gguf");
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error().find("hf_"), std::string::npos) << download.error();
    }
    EXPECT_EQ(hub.request_count(), 0u);
}

TEST_F(HfClient, ProgressEventsFollowWholePercentChanges) {
    const std::string small(200, 's');
    // The 200-byte file is sent with a length, so the client can report percentages.
    serve_file("known.gguf", framed(small, body_framing::length), small.size());
    // The same file sent until close has no known length.
    serve_file("unknown.gguf", framed(small, body_framing::until_close), small.size());

    ASSERT_TRUE(download_model_body(events, "o/r", "known.gguf"));
    ASSERT_TRUE(download_model_body(events, "o/r", "unknown.gguf"));
    // With a known length there is one percent event at 100 and then the finished event. Without a
    // length only the finished event appears, with total 0 and pct 100.
    std::vector<std::string> expected = {
        R"(download://progress {"done":200,"id":"o/r/known.gguf","pct":100,"total":200})",
        R"(download://progress {"done":200,"finished":true,"id":"o/r/known.gguf","pct":100,"total":200})",
        R"(download://progress {"done":200,"finished":true,"id":"o/r/unknown.gguf","pct":100,"total":0})",
    };
    EXPECT_EQ(events.lines(), expected);
    EXPECT_EQ(test::read_file(home.models() / "o/r/unknown.gguf"), small);
}

TEST_F(HfClient, LargeDownloadReportsEachPercentAtMostOnce) {
    // 3 MiB plus 5 bytes is 3145733, so the last 4096-byte piece is cut to 5 bytes by the min
    // below.
    const std::size_t size = 3 * 1024 * 1024 + 5;
    stand_in_reply reply;
    reply.framing = body_framing::chunked;
    reply.stream = [size](const test::body_writer& write) {
        std::string piece(4096, 'z');
        for (std::size_t at = 0; at < size; at += piece.size())
            if (!write(std::string_view(piece).substr(0, std::min(piece.size(), size - at)))) return false;
        return true;
    };
    // An extra header the client does not use.
    reply.headers = {{"X-Ignored", "1"}};
    serve_file("big.gguf", reply, size);
    ASSERT_TRUE(download_model_body(events, "o/r", "big.gguf"));
    EXPECT_EQ(fs::file_size(home.models() / "o/r/big.gguf"), size);
    auto seen = events.lines();
    // The listing gives the size, yet no percent event appears, because the chunked answer carries
    // no length.
    ASSERT_EQ(seen.size(), 1u);  // chunked: no length, so only the closing event
    EXPECT_NE(seen[0].find("\"done\":3145733"), std::string::npos);
}

TEST_F(HfClient, PercentagesRiseWithoutZeroWhenTheLengthIsKnown) {
    const std::size_t size = 2 * 1024 * 1024;
    stand_in_reply reply;
    // Announced length with the default framing. The body goes out as 256 pieces of 8192 bytes.
    reply.announced_length = size;
    reply.stream = [size](const test::body_writer& write) {
        std::string piece(8192, 'k');
        for (std::size_t at = 0; at < size; at += piece.size())
            if (!write(piece)) return false;
        return true;
    };
    serve_file("known.gguf", reply, size);
    ASSERT_TRUE(download_model_body(events, "o/r", "known.gguf"));
    auto seen = events.lines();
    ASSERT_GE(seen.size(), 2u);
    int last = 0;
    // Every event but the last must raise the percentage, so a first event at 0 would fail. None
    // of them may say finished.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        auto payload = json::parse(seen[i].substr(seen[i].find(' ') + 1));
        int pct = payload["pct"].get<int>();
        EXPECT_GT(pct, last);
        EXPECT_FALSE(payload.contains("finished"));
        last = pct;
    }
    EXPECT_EQ(last, 100);
    EXPECT_NE(seen.back().find("\"finished\":true"), std::string::npos);
}

TEST_F(HfClient, TruncatedDownloadFailsAndKeepsThePartFile) {
    for (body_framing how : {body_framing::length, body_framing::chunked}) {
        events.clear();
        stand_in_reply reply;
        reply.framing = how;
        reply.announced_length = 1000;
        // Each framing announces 1000 bytes but writes 400, then drops the connection.
        reply.stream = [](const test::body_writer& write) {
            write(std::string(400, 'p'));
            return false;  // the connection drops
        };
        serve_file("cut.gguf", reply, 1000);
        auto result = download_model_body(events, "o/r", "cut.gguf");
        ASSERT_FALSE(result);
        // The error starts with the file's URL and the HTTP layer's "Network Error" text.
        EXPECT_TRUE(result.error().starts_with(hub.url("/o/r/resolve/main/cut.gguf") + ": Network Error")) << result.error();
        EXPECT_FALSE(fs::exists(home.models() / "o/r/cut.gguf"));
        // The partial bytes stay in "cut.part"; the finished name never appears.
        EXPECT_TRUE(fs::exists(home.models() / "o/r/cut.part"));
        // The last event ends the page's progress with the error.
        auto lines = events.lines();
        ASSERT_FALSE(lines.empty());
        // Only the last event may say finished; every event before it must not.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].find("finished"), std::string::npos) << lines[i];
        EXPECT_EQ(events.payloads("download://progress").back()["error"], result.error());
    }
}

TEST_F(HfClient, AlreadyDownloadedFileMakesNoRequest) {
    // A file already at the target path is taken as downloaded.
    test::write_file(home.models() / "o/r/have.gguf", "old");
    auto id = download_model_body(events, "o/r", "have.gguf");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "o/r/have.gguf");
    // No listing and no file request, and no progress event either.
    EXPECT_EQ(hub.request_count(), 0u);
    EXPECT_TRUE(events.lines().empty());
    EXPECT_EQ(test::read_file(home.models() / "o/r/have.gguf"), "old");
}

TEST_F(HfClient, SecondDownloadOfTheSameFileWaitsForTheFirst) {
    // The first download's body waits on this gate, which keeps that download in flight.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    stand_in_reply reply;
    reply.announced_length = 6;
    // The shared_future is copied into each copy of the reply, so every copy waits on the same
    // gate.
    reply.stream = [opened](const test::body_writer& write) {
        opened.wait();
        return write("abcdef");
    };
    serve_file("same.gguf", reply, 6);

    auto first = std::async(std::launch::async, [&] { return download_model_body(events, "o/r", "same.gguf"); });
    while (file_requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = std::async(std::launch::async, [&] { return download_model_body(events, "o/r", "same.gguf"); });
    // Give the second one time to reach the hub if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate.set_value();

    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, "o/r/same.gguf");
    EXPECT_EQ(*b, "o/r/same.gguf");
    // Both return the same id, but only one file request reached the hub.
    EXPECT_EQ(file_requests().size(), 1u);
    EXPECT_EQ(test::read_file(home.models() / "o/r/same.gguf"), "abcdef");
}

TEST_F(HfClient, DownloadedTinyModelStartsWithTheRealServer) {
    // Needs the llama tools to be present, via KVA_REQUIRE_LLAMA_TOOLS.
    KVA_REQUIRE_LLAMA_TOOLS();
    const std::string weights = test::read_file(test::test_tiny_model());
    stand_in_reply reply = framed(weights, body_framing::length);
    serve_file("tiny.gguf", reply, weights.size());

    auto id = download_model_body(events, "o/r", "tiny.gguf");
    ASSERT_TRUE(id) << id.error();
    // CPU only with a 512-token context, for the small test model.
    test::save_test_settings([](Settings& s) {
        s.llama_server = test::test_llama_server();
        s.gpu = false;
        s.ctx_size = 512;
    });
    auto table = std::make_shared<running_model_table>();
    // Starts the model server from the id the download returned, so the saved file must be a
    // loadable model.
    auto port = start_model_server(*table, *id);
    ASSERT_TRUE(port) << port.error();
    http_request health;
    health.url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
    health.timeout = std::chrono::seconds(2);
    // The server must answer /health within 2 s.
    auto answer = http_agent().send(health);
    EXPECT_TRUE(answer) << answer.error().text;
    stop_model_server(*table, *id);
    // Stopping removes the model from the running table.
    EXPECT_TRUE(running_models(*table).empty());
}

// A file must arrive with the size the tree listing gives it, whatever its
// framing says: a body without a length that the hub cut, a whole answer
// shorter than the listing and one longer all fail, keep what came in the
// ".part" file, and leave no model behind.
TEST_F(HfClient, DownloadOfAnotherSizeThanListedFails) {
    const std::string whole(8192, 'm');
    const std::string half = whole.substr(0, 4096);
    // Sends half the file without a length and then drops the connection, so the only sign of a
    // cut is the listed size.
    auto cut_without_length = [half] {
        stand_in_reply reply = framed("", body_framing::until_close);
        reply.stream = [half](const test::body_writer& write) {
            write(half);
            return false;  // the connection drops
        };
        return reply;
    };
    struct row {
        std::string file;
        stand_in_reply reply;
        std::string error;
        std::size_t kept;
    };
    // Short answers report how many of the 8192 listed bytes came. Long answers keep exactly 8192
    // bytes in the ".part" file and drop the 4-byte surplus, whatever their framing.
    const row rows[] = {
        {"cut.gguf", cut_without_length(), "the download ended early: 4096 of 8192 bytes", 4096},
        {"short.gguf", framed(half, body_framing::length), "the download ended early: 4096 of 8192 bytes", 4096},
        {"long.gguf", framed(whole + "more", body_framing::length), "the download went past its listed size of 8192 bytes", 8192},
        {"long-unframed.gguf", framed(whole + "more", body_framing::until_close),
         "the download went past its listed size of 8192 bytes", 8192},
        {"long-chunked.gguf", framed(whole + "more", body_framing::chunked),
         "the download went past its listed size of 8192 bytes", 8192},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        events.clear();
        // Each row adds its own file to the growing listing, always listed at 8192 bytes.
        serve_file(r.file, r.reply, whole.size());
        auto result = download_model_body(events, "o/r", r.file);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), r.error);
        const fs::path target = home.models() / "o/r" / r.file;
        EXPECT_FALSE(fs::exists(target));
        // The ".part" holds what was written up to the failure, or up to the listed size.
        EXPECT_EQ(test::read_file(with_part_extension(target)), whole.substr(0, r.kept));
        auto last = events.payloads("download://progress").back();
        EXPECT_EQ(last["error"], result.error());
        EXPECT_EQ(last["finished"], true);
    }
    // None of the failed downloads leaves a model that lists as local.
    EXPECT_TRUE(list_local_models().empty());

    // A body with no length still succeeds when it ends at exactly the listed size.
    serve_file("right.gguf", framed(whole, body_framing::until_close), whole.size());
    auto right = download_model_body(events, "o/r", "right.gguf");
    ASSERT_TRUE(right) << right.error();
    EXPECT_EQ(list_local_models().size(), 1u);
}

// A file the listing does not size cannot be checked, so it is not asked
// for; a listing that fails says why.
TEST_F(HfClient, DownloadNeedsTheListedSizeFirst) {
    // Listed without "size" and with an "lfs" object that has no size, so the file has no size to
    // check against.
    listing.push_back({{"type", "file"}, {"path", "unsized.gguf"}, {"lfs", {{"oid", "x"}}}});
    list_file("other.gguf", 10);
    hub.route("GET", "/o/r/resolve/main/*", [](const recorded_request&) { return stand_in_reply::text("weights"); });

    // "absent.gguf" is not listed at all, and it gets the same refusal as an unsized file.
    for (const char* file : {"absent.gguf", "unsized.gguf"}) {
        auto result = download_model_body(events, "o/r", file);
        ASSERT_FALSE(result) << file;
        EXPECT_EQ(result.error(),
                  "the hub lists no size for " + std::string(file) + " in o/r, so its download cannot be checked (try later)");
        // A refusal for a missing size leaves no ".part" file.
        EXPECT_FALSE(fs::exists(home.models() / "o/r" / with_part_extension(file)));
    }
    // When the listing itself fails, the download reports the listing's own status error instead.
    hub.route("GET", "/api/models/o/r/tree/main", [](const recorded_request&) { return stand_in_reply::text("down", 502); });
    auto failed = download_model_body(events, "o/r", "other.gguf");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the hub failed to answer (try later): " + hub.url("/api/models/o/r/tree/main?recursive=true") +
                                  ": status code 502");
    // None of these downloads ever asked for a file.
    EXPECT_TRUE(file_requests().empty());
}

// A listing that never ends fails once past the JSON limit, or at the time-out
// when it comes slowly: memory stays bounded and the window is held no longer.
TEST_F(HfClient, ListingThatNeverEndsIsBoundedInSizeAndTime) {
    const auto timeout = std::chrono::seconds(2);
    // Lowered to 2 s so the slow case ends quickly. TearDown puts it back.
    set_hub_api_timeout(timeout);
    const std::string tree = hub.url("/api/models/o/r/tree/main?recursive=true");
    // Counts the bytes the endless answers send, shared with the server's streams.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);

    hub.route("GET", "/api/models/o/r/tree/main", [&](const recorded_request&) { return test::endless_json_array(hub, sent); });
    hub.route("GET", "/api/models", [&](const recorded_request&) { return test::endless_json_array(hub, sent); });
    auto files = hf_files("o/r");
    ASSERT_FALSE(files);
    // The error names the 8 MiB JSON limit after the URL.
    EXPECT_EQ(files.error(), tree + ": Too Large: the answer is larger than 8 MiB");
    auto search = hf_search("q");
    ASSERT_FALSE(search);
    EXPECT_TRUE(search.error().ends_with(": Too Large: the answer is larger than 8 MiB")) << search.error();
    // Over both requests together, the client must stop reading well before the server has pushed
    // far past the limit.
    EXPECT_LT(sent->load(), 2 * (http_json_limit + 32 * 1024 * 1024));

    // A slower endless answer that never gets near the size limit, so the time-out ends it
    // instead.
    hub.route("GET", "/api/models/o/r/tree/main",
              [&](const recorded_request&) { return test::endless_json_array(hub, sent, std::chrono::milliseconds(20)); });
    auto started = std::chrono::steady_clock::now();
    auto slow = hf_files("o/r");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with(tree + ": Network Error: ")) << slow.error();
    // At least the time-out, with 100 ms of slack. At most the time-out plus a margin.
    EXPECT_GE(waited, timeout - std::chrono::milliseconds(100));
    EXPECT_LT(waited, timeout + test::time_limit(std::chrono::seconds(5)));
}

// An answer longer than its length spoils no later request: the next one to
// the hub goes on a connection of its own.
TEST_F(HfClient, AnswerLongerThanItsLengthSpoilsNoLaterRequest) {
    // Holds back the surplus bytes of the first answer until released.
    auto gate = std::make_shared<test::late_surplus>();
    // Sends "[]" as a complete answer with its length, then more bytes after it.
    hub.route("GET", "/api/models",
              [&](const recorded_request&) { return test::answer_then_surplus("[]", R"({"id":"o/extra"}])", gate); });
    auto first = hf_search("q");
    ASSERT_TRUE(first) << first.error();
    // The client reads only the announced length, so the surplus never reaches the first result.
    EXPECT_TRUE(first->empty());
    // Releases the surplus after the first request has finished.
    gate->release();

    hub.route("GET", "/api/models", [](const recorded_request&) { return stand_in_reply::json(R"([{"id":"o/r"}])"); });
    // If this request went over the old connection, the surplus would arrive where the new answer
    // should start.
    auto second = hf_search("q");
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].id, "o/r");
}

TEST(HfNames, PartFileSitsBesideTheTarget) {
    struct row {
        const char *target, *part;
    };
    // The last extension is replaced by ".part", or ".part" is added when there is none. ".hidden"
    // counts as having no extension, and in "a.b.gguf" only ".gguf" is replaced.
    const row rows[] = {
        {"/m/o/r/x.gguf", "/m/o/r/x.part"},
        {"/m/o/r/x", "/m/o/r/x.part"},
        {"/m/o/r/.hidden", "/m/o/r/.hidden.part"},
        {"/m/o/r/a.b.gguf", "/m/o/r/a.b.part"},
    };
    for (const row& r : rows) EXPECT_EQ(with_part_extension(r.target), fs::path(r.part)) << r.target;
}

TEST(HfNames, TokenResolution) {
    ::unsetenv("HF_TOKEN");
    // A stored token, when non-empty, wins. An empty one falls back to HF_TOKEN, and an empty
    // HF_TOKEN counts as no token.
    EXPECT_EQ(resolve_hf_token(""), std::nullopt);
    ::setenv("HF_TOKEN", "", 1);
    EXPECT_EQ(resolve_hf_token(""), std::nullopt);
    ::setenv("HF_TOKEN", "env", 1);
    EXPECT_EQ(resolve_hf_token(""), "env");
    EXPECT_EQ(resolve_hf_token("stored"), "stored");
    ::unsetenv("HF_TOKEN");
}

}  // namespace
}  // namespace kva
