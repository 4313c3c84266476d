/*
 * Tests the llama.cpp runtime installer from choosing a release asset to a finished install. The
 * first tests check the pure helpers: which asset a release listing yields for a list of name
 * patterns, how its digest is read, and where llama-server sits in an unpacked tree. The
 * RuntimeInstall fixture points KVA_RELEASES_URL at a local test server, publishes one listing
 * plus a download route, and reads the installer's progress events back from the lasting recorder.
 * Each install test then calls ensure_llama_server and checks the result, the files left under
 * bin, and the exact sequence of progress events, on success and on each kind of failure.
 */
#include "models/runtime_installer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/http_client.hpp"
#include "core/sha256.hpp"
#include "models/model_servers.hpp"
#include "models/model_test_support.hpp"
#include "support/recording_handle.hpp"
#include "support/stalls.hpp"
#include "support/stand_in_server.hpp"

namespace kva {
namespace {

using test::temp_home;
using test::write_file;
using test::write_script;
namespace fs = std::filesystem;

// ---- choosing the asset ----

json asset(const std::string& name, const std::string& url = "https://example.org/a.zip",
           const std::string& digest = "sha256:" + std::string(64, 'a')) {
    // The defaults give an https URL and a well-formed sha256 digest, so only the name decides a
    // match unless a case overrides the URL or digest.
    return json{{"name", name}, {"browser_download_url", url}, {"digest", digest}};
}

// Releases are tried in listing order, and the first release with an accepted asset wins. Within
// it the patterns are tried in order, so Vulkan beats CPU inside one release, but an earlier
// CPU-only release still beats a later Vulkan one.
TEST(RuntimeAsset, NewestReleaseWithAnyMatchingBuildWinsVulkanFirstWithin) {
    // With the GPU the Vulkan pattern comes first and the CPU one is the fallback. Without it only
    // the CPU pattern is tried.
    auto gpu = runtime_asset_patterns(true), cpu = runtime_asset_patterns(false);
    EXPECT_EQ(gpu, (std::vector<std::string>{"-bin-ubuntu-vulkan-x64.", "-bin-ubuntu-x64."}));
    EXPECT_EQ(cpu, (std::vector<std::string>{"-bin-ubuntu-x64."}));

    // Each case gives a listing, the patterns to try and the expected asset name, with nullopt
    // meaning nothing is chosen.
    struct {
        const char* what;
        json listing;
        std::vector<std::string> patterns;
        std::optional<std::string> chosen;
    } cases[] = {
        {"newer CPU-only release beats an older Vulkan one",
         json::array({{{"assets", {asset("llama-b2-bin-ubuntu-x64.zip")}}},
                      {{"assets", {asset("llama-b1-bin-ubuntu-vulkan-x64.zip"), asset("llama-b1-bin-ubuntu-x64.zip")}}}}),
         gpu, "llama-b2-bin-ubuntu-x64.zip"},
        {"Vulkan preferred within a release, whatever the asset order",
         json::array({{{"assets", {asset("llama-b3-bin-ubuntu-x64.tar.gz"), asset("llama-b3-bin-ubuntu-vulkan-x64.tar.gz")}}}}),
         gpu, "llama-b3-bin-ubuntu-vulkan-x64.tar.gz"},
        {"without the GPU only the CPU build",
         json::array({{{"assets", {asset("llama-b3-bin-ubuntu-vulkan-x64.zip"), asset("llama-b3-bin-ubuntu-x64.zip")}}}}), cpu,
         "llama-b3-bin-ubuntu-x64.zip"},
        {"names that only look alike do not match",
         json::array({{{"assets",
                        {asset("llama-b1-bin-ubuntu-x64.zip.sha256"), asset("cudart-llama-bin-ubuntu-x64.zip"),
                         asset("llama-b1-bin-ubuntu-x64.7z"), asset("llama-b1-bin-win-cpu-x64.zip"),
                         asset("llama-b1-bin-ubuntu-x64-extra.zip"), json{{"name", 7}}, json("text")}}}}),
         gpu, std::nullopt},
        {"a first match without an https URL moves on to the next pattern",
         json::array({{{"assets",
                        {asset("llama-b1-bin-ubuntu-vulkan-x64.zip", "ftp://example.org/v.zip"),
                         asset("llama-b1-bin-ubuntu-vulkan-x64.tar.gz"), asset("llama-b1-bin-ubuntu-x64.zip")}}}}),
         gpu, "llama-b1-bin-ubuntu-x64.zip"},
        {"a missing URL counts the same",
         json::array({{{"assets", {json{{"name", "llama-b1-bin-ubuntu-x64.zip"}}, asset("llama-b2-bin-ubuntu-x64.zip")}}}}), cpu,
         std::nullopt},
        {"plain http is taken only on the loopback interface",
         json::array({{{"assets", {asset("llama-b1-bin-ubuntu-x64.zip", "http://example.org/a.zip")}}},
                      {{"assets", {asset("llama-b0-bin-ubuntu-x64.zip", "http://127.0.0.1:9/a.zip")}}}}),
         cpu, "llama-b0-bin-ubuntu-x64.zip"},
        {"releases without an assets array are skipped",
         json::array({{{"assets", "none"}}, json(3), {{"assets", {asset("llama-b1-bin-ubuntu-x64.zip")}}}}), cpu,
         "llama-b1-bin-ubuntu-x64.zip"},
        {"a listing that is an object", json{{"assets", {asset("llama-b1-bin-ubuntu-x64.zip")}}}, cpu, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = choose_runtime_asset(c.listing, c.patterns);
        // Only the chosen name is compared. Mapping it into an optional lets a wrong nullopt or a
        // wrong name show up beside the case's description.
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen) << c.what;
    }
}

// A digest counts only as "sha256:" followed by exactly 64 hex digits, and upper-case digits come
// back lower-cased. Any other form still chooses the asset but leaves its sha256 empty.
TEST(RuntimeAsset, DigestIsReadOnlyAsSha256Hex) {
    std::string hex(64, 'b');
    struct {
        std::string digest;
        std::optional<std::string> sha256;
    } cases[] = {
        {"sha256:" + hex, hex},
        {"sha256:" + std::string(64, 'B'), hex},
        {"sha256:" + hex.substr(1), std::nullopt},
        {"sha256:" + hex.substr(1) + "g", std::nullopt},
        {"md5:" + hex, std::nullopt},
        {hex, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = choose_runtime_asset(
            json::array({{{"assets", {asset("llama-b1-bin-ubuntu-x64.zip", "https://example.org/a.zip", c.digest)}}}}),
            runtime_asset_patterns(false));
        // Whatever the digest text, the asset itself is still chosen. The digest only fills or
        // empties the sha256 field.
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->sha256, c.sha256) << c.digest;
    }
    // An asset with no digest key at all is chosen too, with no sha256.
    auto without = choose_runtime_asset(
        json::array({{{"assets", {json{{"name", "llama-b1-bin-ubuntu-x64.zip"}, {"browser_download_url", "https://e/a"}}}}}}),
        runtime_asset_patterns(false));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->sha256);
}

// find_llama_server prefers a match directly in a folder over any deeper one. The name must be
// exactly llama-server, with case and suffix counting. A folder of that name is searched rather
// than returned.
TEST(RuntimeFind, AMatchDirectlyInAFolderWinsOverAnyDeeper) {
    temp_home home;
    fs::path root = home.path() / "staging";
    struct {
        std::vector<const char*> files;
        std::optional<const char*> found;
    } cases[] = {
        {{"a/b/llama-server", "a/llama-server"}, "a/llama-server"},
        {{"sub/llama-server", "llama-server"}, "llama-server"},
        {{"llama-server/inner/llama-server"}, "llama-server/inner/llama-server"},  // a folder of that name is walked into
        {{"x/llama-server.exe", "x/Llama-Server", "x/llama-server2"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty staging root, so files from an earlier case cannot be
        // found.
        fs::remove_all(root);
        for (const char* file : c.files) write_file(root / file, "");
        auto found = find_llama_server(root);
        // The expected path is built under root, and the case's first file labels any failure.
        EXPECT_EQ(found, c.found ? std::optional(root / *c.found) : std::nullopt) << c.files[0];
    }
    // A link named llama-server is not taken: only a file that the archive itself holds.
    fs::remove_all(root);
    fs::create_directories(root);
    // The link points at an existing program, so only its being a link can explain why it is
    // refused.
    fs::create_symlink("/bin/sh", root / "llama-server");
    EXPECT_FALSE(find_llama_server(root));
    // A root that does not exist gives no result rather than an error.
    EXPECT_FALSE(find_llama_server(home.path() / "absent"));
}

// ---- installing from a stand-in code host ----

class RuntimeInstall : public ::testing::Test {
protected:
    // Every install in this fixture fetches its listing from the fixture's host. The recorder is
    // cleared so progress() sees only this test's events.
    void SetUp() override {
        ::setenv("KVA_RELEASES_URL", host.url("/repos/releases?per_page=10").c_str(), 1);
        test::lasting_recorder().clear();
    }
    // Unset so later tests do not inherit the fixture's listing URL.
    void TearDown() override { ::unsetenv("KVA_RELEASES_URL"); }

    // Payloads come back in recorded order as dumped text. They are compared as strings with
    // event() and failure_event(), so key order matters.
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const auto& payload : test::lasting_recorder().payloads("llama://progress")) out.push_back(payload.dump());
        return out;
    }

    // make_archive takes entries as kind:path:content. The checks below show x producing an
    // executable file and l a symbolic link to its content.
    std::string archive(const std::string& format, const std::vector<std::string>& entries) {
        fs::path file = home.path() / ("made." + format);
        test::make_archive(file, format, entries);
        return test::read_file(file);
    }

    // The listing names one asset served by the stand-in with `reply`;
    // `digest` defaults to the true one.
    void publish(const std::string& name, const std::string& bytes, test::stand_in_reply reply,
                 std::optional<std::string> digest = std::nullopt) {
        // The size listed here is the one the installer measures a lengthless download against
        // ("went past its listed size").
        json entry = {{"name", name}, {"browser_download_url", host.url("/download/" + name)}, {"size", bytes.size()}};
        // By default the digest is the true SHA-256 of the served bytes, so the install passes
        // verification.
        if (!digest) digest = "sha256:" + sha256_hex(bytes);
        // An empty digest leaves the key out entirely, which is how a release without a digest is
        // published.
        if (!digest->empty()) entry["digest"] = *digest;
        json listing = json::array({{{"tag_name", "b9"}, {"assets", {entry}}}});
        host.route("GET", "/repos/releases",
                   [text = listing.dump()](const test::recorded_request&) { return test::stand_in_reply::json(text); });
        // The reply is copied into the handler and returned for every request, so repeated
        // installs get the same body.
        host.route("GET", "/download/" + name, [reply = std::move(reply)](const test::recorded_request&) { return reply; });
    }
    // Four pieces give the installer several reads and so several download progress events.
    void publish(const std::string& name, const std::string& bytes) { publish(name, bytes, body_in_pieces(bytes, 4)); }

    // The body with its length announced, sent in `pieces` writes. Each
    // piece after the first goes out once the installer has reported the one
    // before, so each arrives in a read of its own however slow the machine.
    static test::stand_in_reply body_in_pieces(const std::string& bytes, size_t pieces) {
        test::stand_in_reply reply;
        reply.content_type = "application/octet-stream";
        // Announcing the length gives the installer a total to compute percentages from. Without
        // one it sends no download events at all.
        reply.announced_length = bytes.size();
        reply.stream = [bytes, pieces](const test::body_writer& write) {
            auto& recorder = test::lasting_recorder();
            test::recording_handle::cursor seen;
            // A predicate that is already true only moves the cursor past events recorded so far,
            // so the count below starts from zero.
            recorder.follow(
                seen, [](const test::recorded_event&) {}, [] { return true; });  // earlier events
            size_t reported = 0;
            // Only download events count, not the fetching or unpacking ones. The bool adds 0 or
            // 1.
            auto count = [&](const test::recorded_event& e) {
                reported += e.name == "llama://progress" && e.payload.is_object() &&
                            e.payload.value("text", "") == "Installing the llama.cpp runtime";
            };
            // The step is rounded up so all bytes are covered. For example, 10 bytes in 4 pieces
            // gives a step of 3, written as 3, 3, 3 and 1.
            size_t step = (bytes.size() + pieces - 1) / pieces;
            for (size_t at = 0, piece = 1; at < bytes.size(); at += step, ++piece) {
                // A failed write means the client has gone, and returning false ends the reply as
                // a cut connection.
                if (!write(std::string_view(bytes).substr(at, step))) return false;
                // After each piece but the last, the writer waits up to 10 s until the installer
                // has reported at least as many download events as pieces sent. This keeps the
                // next piece out of the same read.
                if (at + step < bytes.size())
                    recorder.follow(
                        seen, count, [&] { return reported >= piece; }, std::chrono::seconds(10));
            }
            return true;
        };
        return reply;
    }

    // Only requests for /download/ paths are counted, so listing fetches do not count as
    // downloads.
    size_t downloads() {
        size_t n = 0;
        for (const auto& r : host.requests()) n += r.path.starts_with("/download/");
        return n;
    }

    fs::path bin() { return home.data() / "bin"; }

    temp_home home;
    test::stand_in_server host;
};

std::string event(const char* text, int pct, bool done) {
    // The keys are given in alphabetical order to match the order in which the recorded payloads
    // dump theirs, since the two are compared as text.
    return ordered_json{{"done", done}, {"pct", pct}, {"text", text}}.dump();
}

// The last event of a failed install: the page ends its toast with `error`.
std::string failure_event(const std::string& error) {
    // A failure always ends with done true and pct 0, and it carries the installer's error text
    // unchanged.
    return ordered_json{{"done", true}, {"error", error}, {"pct", 0}, {"text", "llama.cpp runtime install failed"}}.dump();
}

TEST_F(RuntimeInstall, InstallsTheFolderHoldingLlamaServerWithProgressEvents) {
    // The program sits in a folder next to a top-level README. Only that folder should be kept,
    // including its library and the link to it.
    std::string bytes =
        archive("tar.gz", {"f:README.md:top level, left behind",
                           "d:llama-b9-bin-ubuntu-x64:", "x:llama-b9-bin-ubuntu-x64/llama-server:#!/bin/sh\necho v9\n",
                           "f:llama-b9-bin-ubuntu-x64/libllama.so:" + std::string(4000, 'L'),
                           "l:llama-b9-bin-ubuntu-x64/libllama.so.0:libllama.so"});
    publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes);

    // An empty configured program with nothing installed makes ensure_llama_server fetch, download
    // and unpack the runtime.
    auto program = ensure_llama_server("", &test::lasting_recorder());
    ASSERT_TRUE(program) << program.error();
    // The folder that held llama-server becomes bin/llama.cpp under its new name.
    EXPECT_EQ(*program, (bin() / "llama.cpp/llama-server").string());
    EXPECT_EQ(test::read_file(*program), "#!/bin/sh\necho v9\n");
    EXPECT_TRUE((fs::status(*program).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The link survives as a link and still resolves to the library's bytes.
    EXPECT_EQ(test::read_file(bin() / "llama.cpp/libllama.so.0"), std::string(4000, 'L'));
    EXPECT_TRUE(fs::is_symlink(bin() / "llama.cpp/libllama.so.0"));
    // Only the folder with the program was kept; the rest went with the staging area.
    EXPECT_FALSE(fs::exists(bin() / "staging"));
    EXPECT_FALSE(fs::exists(bin() / "llama.cpp/README.md"));
    EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz"));
    EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz.part"));

    auto events = progress();
    // There must be at least four events: fetching, at least one download event, unpacking and
    // ready.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), event("Fetching the latest llama.cpp release", 0, false));
    EXPECT_EQ(events[events.size() - 2], event("Unpacking the llama.cpp runtime", 100, false));
    EXPECT_EQ(events.back(), event("llama.cpp ready", 100, true));
    int last = 0;
    // The events between fetching and the last two are all download events, each with a higher
    // percentage than the one before.
    for (size_t i = 1; i + 2 < events.size(); ++i) {
        json e = json::parse(events[i]);
        EXPECT_EQ(e["text"], "Installing the llama.cpp runtime");
        EXPECT_EQ(e["done"], false);
        EXPECT_GT(e["pct"].get<int>(), last);  // only a new whole percentage is sent
        last = e["pct"].get<int>();
    }
    EXPECT_EQ(last, 100);
    // Four pieces should give at least two download events, five events in all.
    EXPECT_GE(events.size(), 5u) << "the body came in pieces: more than one download event";

    // Later starts find the installed copy without asking the host again.
    size_t requests = host.request_count();
    EXPECT_EQ(ensure_llama_server("", &test::lasting_recorder()), *program);
    EXPECT_EQ(host.request_count(), requests);
}

TEST_F(RuntimeInstall, ArchiveWithItsFilesAtTheTopBecomesTheRuntimeFolderWhole) {
    // With llama-server at the archive's top level, the whole unpacked tree becomes the runtime
    // folder, LICENSE and lib included.
    std::string bytes = archive("zip", {"x:llama-server:#!/bin/sh\n", "f:LICENSE:text", "d:lib:", "f:lib/x.so:so"});
    test::stand_in_reply reply;
    reply.body = bytes;
    reply.content_type = "application/zip";
    // A chunked body announces no total, so the installer cannot report percentages during this
    // download.
    reply.framing = test::body_framing::chunked;  // no content-length
    publish("llama-b9-bin-ubuntu-vulkan-x64.zip", bytes, reply);

    auto program = ensure_llama_server("", &test::lasting_recorder());
    ASSERT_TRUE(program) << program.error();
    EXPECT_TRUE(fs::exists(bin() / "llama.cpp/LICENSE"));
    EXPECT_TRUE(fs::exists(bin() / "llama.cpp/lib/x.so"));
    EXPECT_FALSE(fs::exists(bin() / "staging"));
    // An unknown total sends no download events: three in all.
    EXPECT_EQ(progress(), (std::vector<std::string>{event("Fetching the latest llama.cpp release", 0, false),
                                                    event("Unpacking the llama.cpp runtime", 100, false),
                                                    event("llama.cpp ready", 100, true)}));
}

// Each archive tries to write outside the staging folder by a climbing name, an absolute name, or
// a write through a link. The install must refuse the archive and leave the outside folder empty.
TEST_F(RuntimeInstall, HostileArchivesAreRefusedAndWriteNothingOutside) {
    fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    struct {
        const char* what;
        const char* format;
        std::vector<std::string> entries;
    } cases[] = {
        {"a name that climbs out", "tar.gz", {"x:llama-server:#!/bin/sh\n", "f:../evil:boom"}},
        {"a name that climbs out (zip)", "zip", {"x:llama-server:#!/bin/sh\n", "f:a/../../evil:boom"}},
        {"an absolute name", "tar.gz", {"x:llama-server:#!/bin/sh\n", "f:" + (outside / "abs").string() + ":boom"}},
        {"a write through a link",
         "tar.gz",
         {"x:llama-server:#!/bin/sh\n", "l:escape:" + outside.string(), "f:escape/through:boom"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing bin makes each case start without a runtime, so the next call really tries to
        // install.
        fs::remove_all(bin());
        publish(std::string("llama-b9-bin-ubuntu-x64.") + c.format, archive(c.format, c.entries));
        auto program = ensure_llama_server("", &test::lasting_recorder());
        ASSERT_FALSE(program);
        // All of these are reported as unpack failures, with the archive reader's own reason after
        // the prefix.
        EXPECT_TRUE(program.error().starts_with("could not unpack the llama.cpp archive: ")) << program.error();
        EXPECT_FALSE(fs::exists(bin() / "llama.cpp"));
        EXPECT_FALSE(fs::exists(bin() / "evil"));
        EXPECT_FALSE(fs::exists(home.data() / "evil"));
        EXPECT_TRUE(fs::is_empty(outside));
        // A failed unpack takes its archive and staging folder with it.
        EXPECT_FALSE(fs::exists(bin() / (std::string("llama.") + c.format)));
        EXPECT_FALSE(fs::exists(bin() / "staging"));
    }
}

TEST_F(RuntimeInstall, ArchiveThatDiffersFromItsPublishedDigestIsDeletedUnopened) {
    std::string bytes = archive("tar.gz", {"x:llama-server:#!/bin/sh\n"});
    // One piece of the true bytes, published with an all-zeros digest, makes verification fail
    // after a complete download.
    publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes, body_in_pieces(bytes, 1), "sha256:" + std::string(64, '0'));
    auto program = ensure_llama_server("", &test::lasting_recorder());
    ASSERT_FALSE(program);
    // The error shows both the expected and the computed digest.
    EXPECT_EQ(program.error(), "the downloaded llama.cpp archive does not match its published SHA-256 digest (expected " +
                                   std::string(64, '0') + ", got " + sha256_hex(bytes) + ")");
    EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz.part"));
    EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz"));
    EXPECT_FALSE(fs::exists(bin() / "staging"));
    EXPECT_FALSE(fs::exists(bin() / "llama.cpp"));
    // A mismatch stops the install before unpacking, so no unpacking event is ever sent.
    for (const std::string& e : progress()) EXPECT_EQ(e.find("Unpacking"), std::string::npos) << e;
    EXPECT_EQ(progress().back(), failure_event(program.error()));
}

TEST_F(RuntimeInstall, ReleaseWithoutADigestIsNotDownloaded) {
    std::string bytes = archive("tar.gz", {"x:llama-server:#!/bin/sh\n"});
    // An empty digest publishes no digest key, and the installer refuses before any download.
    publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes, body_in_pieces(bytes, 1), "");
    EXPECT_EQ(ensure_llama_server("", &test::lasting_recorder()).error(),
              "the llama.cpp release publishes no SHA-256 digest for llama-b9-bin-ubuntu-x64.tar.gz");
    // No request reached the download route.
    EXPECT_EQ(downloads(), 0u);
    EXPECT_FALSE(fs::exists(bin() / "llama.cpp"));
}

TEST_F(RuntimeInstall, TruncatedBodyIsAReadErrorNeverAnArchive) {
    // Text that gzip cannot shrink much, so the cut falls well inside the body.
    std::string pad;
    // A fixed seed gives the same padding on every run. Each character is one of the 90 printable
    // characters from '!' on.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 60000; ++i) pad += static_cast<char>('!' + (seed = seed * 1103515245 + 12345) % 90);
    std::string bytes = archive("tar.gz", {"x:llama-server:#!/bin/sh\n", "f:pad:" + pad});
    struct {
        const char* what;
        test::body_framing framing;
    } cases[] = {{"shorter than its length", test::body_framing::length}, {"broken chunked body", test::body_framing::chunked}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::stand_in_reply reply;
        reply.framing = c.framing;
        reply.announced_length = bytes.size();
        // Half the archive is sent and then the connection is cut. With a length this is fewer
        // bytes than announced, and chunked it is a body without its closing chunk.
        reply.stream = [half = bytes.substr(0, bytes.size() / 2)](const test::body_writer& write) {
            write(half);
            return false;  // cut the connection here
        };
        publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes, reply);
        auto program = ensure_llama_server("", &test::lasting_recorder());
        ASSERT_FALSE(program);
        // A cut body leaves neither a finished archive nor a partial file behind, and nothing is
        // unpacked.
        EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz"));
        EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz.part"));
        EXPECT_FALSE(fs::exists(bin() / "llama.cpp"));
        EXPECT_EQ(progress().back(), failure_event(program.error()));
    }
}

// Every way the install can fail ends its progress with the failure's text,
// which says what happened in front of the client's own text.
TEST_F(RuntimeInstall, EveryFailureEndsTheProgressWithItsText) {
    // While limit lives, the stall limit is the one second that the expected stall message names.
    test::short_stall_limit limit;
    const std::string listing_url = host.url("/repos/releases?per_page=10");
    // The server in the block is destroyed at its end, so its URL points at a port that no longer
    // answers.
    std::string closed_url;
    {
        test::stand_in_server gone;
        closed_url = gone.url("/releases");
    }
    // Replaces the listing route with one that always gives `reply`.
    auto listing = [&](test::stand_in_reply reply) {
        host.route("GET", "/repos/releases", [reply](const test::recorded_request&) { return reply; });
    };
    auto stalled_archive = [&] {
        std::string bytes = archive("tar.gz", {"x:llama-server:#!/bin/sh\n"});
        // The reply sends part of the archive and then no more data. The installer must report
        // this as a stall rather than wait for ever.
        publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes, test::part_then_silence(host, bytes, bytes.size() * 2));
    };
    // An archive sent without a length that goes on past the size the
    // listing gives it: taken as it came, it could fill the disk.
    auto endless_archive = [&] {
        std::string bytes = archive("tar.gz", {"x:llama-server:#!/bin/sh\n"});
        test::stand_in_reply reply;
        reply.framing = test::body_framing::until_close;
        // The body has no length and runs to 64 copies of the archive. The listing gives the size
        // of one copy, so the download passes it soon after starting.
        reply.stream = [bytes](const test::body_writer& write) {
            for (int i = 0; i < 64; ++i)
                if (!write(bytes)) return false;
            return true;
        };
        publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes, reply);
    };
    struct {
        const char* what;
        std::function<void()> arrange;
        // When `prefix` is set, only the start is checked, because the rest comes from the HTTP
        // library or the JSON parser.
        std::string error;  // the whole text, or its start when `prefix`
        bool prefix = false;
    } cases[] = {
        {"host unreachable", [&] { ::setenv("KVA_RELEASES_URL", closed_url.c_str(), 1); },
         "the llama.cpp release listing could not be fetched: " + closed_url + ": Connection Failed: ", true},
        {"rate limited (403)", [&] { listing(test::stand_in_reply::json(R"({"message":"API rate limit exceeded"})", 403)); },
         "the llama.cpp release listing host refused (rate limit: try later): " + listing_url + ": status code 403"},
        {"rate limited (429)", [&] { listing(test::stand_in_reply::text("slow down", 429)); },
         "the llama.cpp release listing host refused (rate limit: try later): " + listing_url + ": status code 429"},
        {"missing", [&] { listing(test::stand_in_reply::text("no", 404)); },
         "the llama.cpp release listing could not be fetched: " + listing_url + ": status code 404"},
        {"not JSON", [&] { listing(test::stand_in_reply::text("<html>busy</html>")); },
         "the llama.cpp release listing is not valid JSON: Failed to read JSON: ", true},
        {"listing cut short",
         [&] {
             // The reply announces 1000 bytes, sends two and then cuts the connection, so the
             // listing fetch fails as a network error.
             test::stand_in_reply cut;
             cut.announced_length = 1000;
             cut.stream = [](const test::body_writer& write) { return write("[{") && false; };
             listing(cut);
         },
         "the llama.cpp release listing could not be fetched: " + listing_url + ": Network Error: ", true},
        {"no matching asset", [&] { listing(test::stand_in_reply::json("[]")); },
         "no llama.cpp build published for this platform"},
        {"archive stalls halfway", stalled_archive,
         "the download stalled: no data for 1 s (" + host.url("/download/llama-b9-bin-ubuntu-x64.tar.gz") + ")"},
        {"archive longer than listed", endless_archive, "the download went past its listed size of ", true},
    };
    // The URL and recorder are reset for each case, since the unreachable-host case changes
    // KVA_RELEASES_URL.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("KVA_RELEASES_URL", listing_url.c_str(), 1);
        test::lasting_recorder().clear();
        c.arrange();
        auto program = ensure_llama_server("", &test::lasting_recorder());
        ASSERT_FALSE(program);
        if (c.prefix) EXPECT_TRUE(program.error().starts_with(c.error)) << program.error();
        else EXPECT_EQ(program.error(), c.error);
        auto events = progress();
        // Every failure still begins with the fetching event and ends with the failure event.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front(), event("Fetching the latest llama.cpp release", 0, false));
        EXPECT_EQ(events.back(), failure_event(program.error()));
        EXPECT_FALSE(fs::exists(bin() / "llama.cpp"));
    }
    // The stalled archive's partial file went with the failed install.
    EXPECT_FALSE(fs::exists(bin() / "llama.tar.gz.part"));
}

// A failed install takes away what it made in "bin" (the archive, its
// partial download, the staging folder, and "bin" itself when the install
// made it) and nothing else.
TEST_F(RuntimeInstall, FailedInstallLeavesNothingBehind) {
    test::short_stall_limit limit;
    // The padding makes the archive big enough that its half is a real partial body.
    const std::string good = archive("tar.gz", {"x:llama-server:#!/bin/sh\n", "f:pad:" + std::string(20000, 'p')});
    const std::string half = good.substr(0, good.size() / 2);
    struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"archive without llama-server",
         [&] { publish("llama-b9-bin-ubuntu-x64.zip", archive("zip", {"f:README.md:no program"})); }},
        {"hostile archive",
         [&] {
             publish("llama-b9-bin-ubuntu-x64.tar.gz", archive("tar.gz", {"x:llama-server:#!/bin/sh\n", "f:../evil:boom"}));
         }},
        {"archive stalls",
         [&] { publish("llama-b9-bin-ubuntu-x64.tar.gz", good, test::part_then_silence(host, half, good.size())); }},
        {"archive cut short",
         [&] {
             test::stand_in_reply cut;
             cut.announced_length = good.size();
             cut.stream = [half](const test::body_writer& write) { return write(half) && false; };
             publish("llama-b9-bin-ubuntu-x64.tar.gz", good, cut);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // With bin removed, the install creates bin itself, and a failure must remove bin too.
        fs::remove_all(bin());
        ASSERT_FALSE(ensure_llama_server("", &test::lasting_recorder()));
        EXPECT_FALSE(fs::exists(bin()));

        // Now bin exists before the install, so the failure removes only what the install made and
        // keeps earlier files.
        test::write_file(bin() / "earlier", "not the install's");
        ASSERT_FALSE(ensure_llama_server("", &test::lasting_recorder()));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(bin())) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"earlier"});
    }
}

TEST_F(RuntimeInstall, AConfiguredOrInstalledProgramIsUsedWithoutAnyRequest) {
    fs::path configured = write_script(home.path() / "my/llama-server", "#!/bin/sh\nexit 3\n");
    // An existing configured path is returned as it is, and its script, which would exit with 3,
    // is not run.
    EXPECT_EQ(ensure_llama_server(configured.string(), &test::lasting_recorder()), configured.string());  // exists: not even run

    // A bare name found on PATH that answers "--version" with 0.
    fs::path tools = home.path() / "tools";
    // This script succeeds only when given --version, which is how a bare name on PATH is
    // accepted.
    write_script(tools / "my-llama", "#!/bin/sh\n[ \"$1\" = --version ]\n");
    write_script(tools / "broken-llama", "#!/bin/sh\nexit 1\n");
    // Puts tools first on PATH for the rest of the test.
    test::path_first path(tools);
    EXPECT_EQ(ensure_llama_server("my-llama", &test::lasting_recorder()), "my-llama");

    // Neither usable: the installed copy, which is never run to be chosen.
    fs::path marker = home.path() / "ran";
    // If the installed copy were ever run, it would create the marker file.
    write_script(bin() / "llama.cpp/llama-server", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    // An empty name, a name whose --version fails, a missing absolute path and a blank all fall
    // back to the installed copy.
    for (const char* configured_text : {"", "broken-llama", "/nowhere/llama-server", " "}) {
        EXPECT_EQ(ensure_llama_server(configured_text, &test::lasting_recorder()), (bin() / "llama.cpp/llama-server").string())
            << configured_text;
    }
    // The installed copy is returned without being run, and nothing is requested or reported.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(host.request_count(), 0u);
    EXPECT_TRUE(progress().empty());
}

TEST_F(RuntimeInstall, TwoNativeStartsWithoutARuntimeInstallOnce) {
    // Skips the test when the llama.cpp tools it needs are not available.
    KVA_REQUIRE_LLAMA_TOOLS();
    // The published llama-server only runs the test build, so both model servers can really start.
    std::string launcher = "#!/bin/sh\nexec '" + test::test_llama_server() + "' \"$@\"\n";
    std::string bytes = archive("tar.gz", {"d:llama-b9-bin-ubuntu-x64:", "x:llama-b9-bin-ubuntu-x64/llama-server:" + launcher});
    publish("llama-b9-bin-ubuntu-x64.tar.gz", bytes);
    fs::create_directories(home.models());
    for (const char* id : {"a.gguf", "b.gguf"}) fs::create_symlink(test::test_tiny_model(), home.models() / id);
    // An empty configured program forces the first start to install the runtime.
    test::save_test_settings([](Settings& s) { s.llama_server = ""; });

    running_model_table table{&test::lasting_recorder()};
    // Both starts run at once against one table, so both reach the missing runtime together.
    auto a = std::async(std::launch::async, [&] { return start_model_server(table, "a.gguf"); });
    auto b = std::async(std::launch::async, [&] { return start_model_server(table, "b.gguf"); });
    auto port_a = a.get(), port_b = b.get();
    ASSERT_TRUE(port_a) << port_a.error();
    ASSERT_TRUE(port_b) << port_b.error();
    EXPECT_NE(*port_a, *port_b);
    // Only one download reached the host, so the second start waited for the first install instead
    // of running its own.
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(running_models(table).size(), 2u);
    // Stops both servers so no process outlives the test.
    stop_all_model_servers(table);
}

}  // namespace
}  // namespace kva
