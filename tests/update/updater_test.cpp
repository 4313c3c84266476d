#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "update/signature.hpp"
#include "platform/executable_path.hpp"
#include "support/files.hpp"
#include "support/recording_handle.hpp"
#include "support/stalls.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;
using test::body_framing;
using test::recorded_request;
using test::recording_handle;
using test::stand_in_reply;
using test::stand_in_server;
using test::temp_dir;

using test::read_file;
using test::write_file;

// EVP_EncodeBlock writes 4 characters for every 3 bytes, padding the last group, and then a
// terminating NUL; hence the extra byte. The returned count excludes the NUL, so the resize drops
// it. For 64 bytes: a buffer of 4*22+1 = 89, with n = 88.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// An Ed25519 key pair made for the test, as the release process would hold one.
class signing_key {
public:
    // The public half is written as PEM into a memory BIO. It is copied out before the BIO is
    // freed, since `data` points into the BIO's own buffer.
    signing_key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        public_pem_.assign(data, static_cast<std::size_t>(size));
    }

    const std::string& public_pem() const { return public_pem_; }

    // Ed25519 signs the whole message in one call, so no digest is named and the signature always
    // fills the 64-byte buffer.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::string public_pem_;
};

// Each row states an expectation of parse_version. Parts split at '.' or '-', and parts after the
// third are dropped. An empty or unparsable part counts as 0: one behind a leading 'v', one
// holding an inner space, one past 2^64-1. Surrounding whitespace is trimmed, including the two
// non-ASCII spaces. For example, "1.-2.3" gives the parts 1, empty, 2 and 3, hence 1.0.2.
TEST(UpdateVersion, ParsesAsTheExamplesSay) {
    struct row {
        const char* text;
        version_triple expected;
    };
    const row rows[] = {
        {"0.2.0", {0, 2, 0}},
        {"1.2", {1, 2, 0}},
        {"1.2.3-beta", {1, 2, 3}},
        {"1-2-3", {1, 2, 3}},
        {"1.2.3.4", {1, 2, 3}},
        {"v1.2.3", {0, 2, 3}},
        {" 0.1.9\n", {0, 1, 9}},
        {"\xC2\xA0"
         "0.1.9\xE3\x80\x80",
         {0, 1, 9}},  // no-break and ideographic spaces
        {"1..2", {1, 0, 2}},
        {"+1.+2.3", {1, 2, 3}},
        {"1.-2.3", {1, 0, 2}},
        {"18446744073709551615.1.1", {18446744073709551615ull, 1, 1}},
        {"18446744073709551616.1.1", {0, 1, 1}},
        {"1 .2.3", {0, 2, 3}},
        {"", {0, 0, 0}},
        {"1.0.0-rc1", {1, 0, 0}},
    };
    // Streaming the row's text names the failing row in the message.
    for (const row& r : rows) EXPECT_EQ(parse_version(r.text), r.expected) << r.text;
}

// The temporary and the old copy sit in the executable's folder. A bare name or "/" has no such
// folder, so both are expected to fail with "exe dir".
TEST(UpdatePaths, SitBesideTheExecutable) {
    auto paths = update_paths_for("/opt/kva/kalvoren-agent");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->exe, "/opt/kva/kalvoren-agent");
    EXPECT_EQ(paths->tmp, "/opt/kva/kva_update.tmp");
    EXPECT_EQ(paths->old, "/opt/kva/kva_old.exe");
    for (const char* exe : {"kalvoren-agent", "/"}) {
        auto none = update_paths_for(exe);
        ASSERT_FALSE(none) << exe;
        EXPECT_EQ(none.error(), "exe dir");
    }
}

// Works in the folder of the running test binary, the one remove_leftover_update looks at. It is
// called twice, to show that an absent file also counts as success.
TEST(UpdatePaths, StartUpCleanUpRemovesTheOldExecutable) {
    auto exe = executable_path();
    ASSERT_TRUE(exe) << exe.error();
    fs::path old = exe->parent_path() / "kva_old.exe";
    write_file(old, "previous");
    ASSERT_TRUE(remove_leftover_update());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(remove_leftover_update());  // nothing to remove is no failure
}

class UpdateCheck : public ::testing::Test {
protected:
    // Set before any check, so the manifest address the updater uses is this server's route.
    void SetUp() override {
        ::setenv("KVA_MANIFEST_URL", server.url("/manifest.json").c_str(), 1);
        // The handler runs on a server worker thread, so it reads the manifest and status under
        // the same mutex serve() writes them with.
        server.route("GET", "/manifest.json", [this](const recorded_request&) {
            std::lock_guard lock(mutex);
            return stand_in_reply::json(manifest, status);
        });
    }
    // Unset again so that later tests see the default address.
    void TearDown() override { ::unsetenv("KVA_MANIFEST_URL"); }

    void serve(std::string body, int answer_status = 200) {
        std::lock_guard lock(mutex);
        manifest = std::move(body);
        status = answer_status;
    }

    // Serves the body first, then asks with the test's own key, so a refusal comes from the
    // manifest alone.
    std::optional<UpdateAvailable> check(std::string body, int answer_status = 200) {
        serve(std::move(body), answer_status);
        return find_update(key.public_pem());
    }

    signing_key key;
    stand_in_server server;
    std::mutex mutex;
    std::string manifest;
    int status = 200;
};

TEST_F(UpdateCheck, AnnouncesOnlyNewerVersions) {
    struct row {
        const char* manifest;
        bool announces;
    };
    const row rows[] = {
        {R"({"version":"0.1.9","url":"http://x/new"})", true},
        {R"({"version":"0.2"})", true},
        {R"({"version":"1.0.0-rc1"})", true},
        {R"({"version":"v0.2.0"})", true},
        {R"({"version":"0.1.8"})", false},
        {R"({"version":"0.1.7"})", false},
        {R"({"version":"0.1.8.1"})", false},
        {R"({"version":"v1.0.0"})", false},
        {R"({"version":9})", false},
        {R"({"url":"http://x/new"})", false},
        {R"(["0.2.0"])", false},
        {"not json", false},
        {R"({"version":"0.2.0"} trailing)", false},
    };
    for (const row& r : rows) EXPECT_EQ(check(r.manifest).has_value(), r.announces) << r.manifest;
}

TEST_F(UpdateCheck, AnnouncementCarriesVersionTextAndAddress) {
    // The version text is carried as served, spaces included, not as parsed.
    auto with_url = check(R"({"version":" 0.2.0 ","url":"http://127.0.0.1:1/kva"})");
    ASSERT_TRUE(with_url);
    EXPECT_EQ(update_available_to_json(*with_url).dump(), R"({"url":"http://127.0.0.1:1/kva","version":" 0.2.0 "})");

    // A non-string or missing url falls back to default_update_url(), but an empty string is kept
    // as it is.
    for (const char* manifest : {R"({"version":"0.2.0","url":5})", R"({"version":"0.2.0"})"}) {
        auto fallback = check(manifest);
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->url, default_update_url());
    }
    auto empty = check(R"({"version":"0.2.0","url":""})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->url, "");
}

// A 500 answer, a 10 MiB manifest and one nested 200 arrays deep are each expected to announce
// nothing.
TEST_F(UpdateCheck, FailuresAnnounceNothing) {
    EXPECT_FALSE(check(R"({"version":"0.2.0"})", 500));
    std::string huge = R"({"version":"0.2.0","pad":")" + std::string(10 * 1024 * 1024, 'x') + "\"}";
    EXPECT_FALSE(check(huge));
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_FALSE(check(deep));
}

// A build without an update key could install nothing: it asks for nothing
// and announces nothing, however new the offered version.
TEST_F(UpdateCheck, BuildWithoutAKeyAnnouncesNothing) {
    // The manifest offers a far newer version, so only the empty key can explain a refusal.
    serve(R"({"version":"99.0.0","url":"http://127.0.0.1:1/kva"})");
    EXPECT_FALSE(find_update(""));
    // No request reached the server: a keyless check does not even fetch the manifest.
    EXPECT_EQ(server.request_count(), 0u);

    // The start-up check decides by the key this program was built with.
    recording_handle events;
    check_for_update(events);
    // Branches on the key this binary was built with, so the test holds for keyed and keyless
    // builds alike.
    if (update_public_key().empty()) {
        EXPECT_TRUE(events.lines().empty());
        EXPECT_EQ(server.request_count(), 0u);
    } else {
        EXPECT_EQ(events.lines(),
                  std::vector<std::string>({R"(update://available {"url":"http://127.0.0.1:1/kva","version":"99.0.0"})"}));
    }
    // The same manifest with a key is announced, which shows that the empty key alone caused the
    // refusals above.
    EXPECT_TRUE(find_update(key.public_pem()));  // the same manifest, for a build that could install it
}

TEST_F(UpdateCheck, EmptyManifestAddressIsUsedAsItIs) {
    ::setenv("KVA_MANIFEST_URL", "", 1);
    EXPECT_EQ(manifest_url(), "");
    EXPECT_FALSE(check(R"({"version":"9.0.0"})"));
    EXPECT_EQ(server.request_count(), 0u);
    ::unsetenv("KVA_MANIFEST_URL");
    // Once the variable is unset, the default https address is used again.
    EXPECT_TRUE(manifest_url().starts_with("https://"));
    EXPECT_TRUE(manifest_url().ends_with("/agent/manifest.json"));
}

class UpdateInstall : public ::testing::Test {
protected:
    // /bin/true and /bin/echo serve as two real, different executables. Mode 0750 is set so that a
    // swap can be shown to keep the old file's bits.
    void SetUp() override {
        old_program = read_file("/bin/true");
        new_program = read_file("/bin/echo");
        ASSERT_FALSE(old_program.empty());
        ASSERT_NE(old_program, new_program);
        exe = dir.path() / "kalvoren-agent";
        write_file(exe, old_program);
        fs::permissions(exe, fs::perms(0750), fs::perm_options::replace);
        paths = update_paths_for(exe).value();
        publish(new_program);
    }

    // What the update host serves at "/new" and "/new.sig".
    void publish(std::string body, std::optional<std::string> signature = std::nullopt) {
        // Without a given signature, the body is signed with the test key, which makes the
        // published pair valid.
        std::string sig = signature.value_or(key.sign(body));
        // Later routes win, so a publish() inside a test replaces the pair published in SetUp.
        server.route("GET", "/new", [body](const recorded_request&) {
            stand_in_reply reply = stand_in_reply::text(body);
            reply.content_type = "application/octet-stream";
            return reply;
        });
        server.route("GET", "/new.sig", [sig](const recorded_request&) { return stand_in_reply::text(sig); });
    }

    result<ordered_json> install(std::string_view path = "/new") {
        return install_update_body(events, server.url(path), paths, key.public_pem());
    }

    // The state expected after any failed install: the old program still in place, and neither a
    // temporary nor an old copy present.
    void expect_untouched() {
        EXPECT_EQ(read_file(exe), old_program);
        EXPECT_FALSE(fs::exists(paths.tmp));
        EXPECT_FALSE(fs::exists(paths.old));
    }

    temp_dir dir;
    stand_in_server server;
    signing_key key;
    recording_handle events;
    std::string old_program, new_program;
    fs::path exe;
    UpdatePaths paths;
};

// A stale old copy is overwritten by the current executable, and success is reported as null JSON.
TEST_F(UpdateInstall, GoodSignatureSwapsAndKeepsTheOldCopy) {
    write_file(paths.old, "left by an earlier update");
    auto done = install();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(read_file(exe), new_program);
    EXPECT_EQ(read_file(paths.old), old_program);
    EXPECT_FALSE(fs::exists(paths.tmp));
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0750));  // the old file's bits
}

// The signature is accepted as base64 text with a trailing newline, not only as 64 raw bytes.
TEST_F(UpdateInstall, Base64SignatureIsAccepted) {
    publish(new_program, base64(key.sign(new_program)) + "\n");
    auto done = install();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(exe), new_program);
}

TEST_F(UpdateInstall, UnverifiedDownloadsAreDeletedAndNothingIsSwapped) {
    signing_key stranger;
    struct row {
        const char* what;
        std::string body;
        std::optional<std::string> signature;
        bool missing_signature = false;
    };
    // The "not an executable" row carries a correct signature, so the refusal comes from the
    // content check. Every row still expects the same "could not be verified" prefix.
    const row rows[] = {
        {"signature of other bytes", new_program, key.sign(old_program)},
        {"signature by another key", new_program, stranger.sign(new_program)},
        {"signature cut short", new_program, key.sign(new_program).substr(0, 40)},
        {"not an executable", "#!/bin/sh\necho hi\n", std::nullopt},
        {"no signature published", new_program, std::nullopt, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh host for each row, so one row's routes never answer the next. The routes capture
        // the row by reference, which holds because the host dies at the end of each pass.
        stand_in_server host;
        std::string sig = r.signature.value_or(key.sign(r.body));
        host.route("GET", "/new", [&](const recorded_request&) { return stand_in_reply::text(r.body); });
        if (!r.missing_signature)
            host.route("GET", "/new.sig", [&](const recorded_request&) { return stand_in_reply::text(sig); });
        auto done = install_update_body(events, host.url("/new"), paths, key.public_pem());
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("the downloaded update could not be verified")) << done.error();
        expect_untouched();
    }
    // A correctly signed download with an empty key is expected to fail verification as well.
    auto keyless = install_update_body(events, server.url("/new"), paths, "");
    ASSERT_FALSE(keyless);
    EXPECT_TRUE(keyless.error().starts_with("the downloaded update could not be verified")) << keyless.error();
    expect_untouched();
}

// An empty body fails before any progress event is sent.
TEST_F(UpdateInstall, EmptyBodyIsAnEmptyDownload) {
    publish("");
    auto done = install();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "empty download");
    EXPECT_TRUE(events.lines().empty());
    expect_untouched();
}

TEST_F(UpdateInstall, RefusedDownloadCreatesNoFile) {
    auto done = install("/missing");
    ASSERT_FALSE(done);
    // A refused download reports the address followed by the status code.
    EXPECT_EQ(done.error(), server.url("/missing") + ": status code 404");
    expect_untouched();
}

TEST_F(UpdateInstall, DownloadThatStopsSendingFailsAndSwapsNothing) {
    // A 1-second limit, so the stall fails fast and its message reads "1 s".
    test::short_stall_limit limit;
    server.route("GET", "/stalls", [&](const recorded_request&) {
        // Half the program is sent against its full announced length, and then the connection goes
        // silent.
        return test::part_then_silence(server, new_program.substr(0, new_program.size() / 2), new_program.size());
    });
    auto done = install("/stalls");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the download stalled: no data for 1 s (" + server.url("/stalls") + ")");
    EXPECT_EQ(read_file(exe), old_program);
    EXPECT_FALSE(fs::exists(paths.old));
    // A second try is not refused as "already being installed".
    EXPECT_TRUE(install());
}

// With 1000 bytes announced and read in one go, the percentage jumps straight to 100, with no
// events in between.
TEST_F(UpdateInstall, ProgressOnlyOnWholePercentChanges) {
    // 1000 bytes announced and read at once: one event, 100.
    std::string small = new_program.substr(0, 1000);
    publish(small);
    (void)install();  // the cut program fails its check; only the events matter here
    EXPECT_EQ(events.lines(), std::vector<std::string>{"update://progress 100"});

    // No length: no progress at all, and the update still completes.
    recording_handle quiet;
    server.route("GET", "/unsized", [this](const recorded_request&) {
        stand_in_reply reply = stand_in_reply::text(new_program);
        // until_close sends no length, so no percentage can be worked out, and the recording
        // handle must stay empty.
        reply.framing = body_framing::until_close;
        return reply;
    });
    server.route("GET", "/unsized.sig", [this](const recorded_request&) { return stand_in_reply::text(key.sign(new_program)); });
    auto done = install_update_body(quiet, server.url("/unsized"), paths, key.public_pem());
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(quiet.lines().empty());
}

// 3 MiB written in 4096-byte pieces is 768 writes. Progress must rise strictly and end at 100,
// never at 0 and never repeated. The install itself fails, since there is no "/large.sig" route
// and the bytes are no executable.
TEST_F(UpdateInstall, ProgressRisesFromOneInManyReads) {
    const std::size_t size = 3 * 1024 * 1024;
    recording_handle progress;
    server.route("GET", "/large", [size](const recorded_request&) {
        stand_in_reply reply;
        reply.announced_length = size;
        reply.content_type = "application/octet-stream";
        reply.stream = [size](const test::body_writer& write) {
            std::string piece(4096, 'u');
            for (std::size_t at = 0; at < size; at += piece.size())
                if (!write(piece)) return false;
            return true;
        };
        return reply;
    });
    (void)install_update_body(progress, server.url("/large"), paths, key.public_pem());
    auto seen = progress.lines();
    ASSERT_FALSE(seen.empty());
    int last = 0;
    for (const auto& e : seen) {
        int pct = std::stoi(e.substr(e.find(' ') + 1));
        EXPECT_GT(pct, last) << e;  // never 0, never twice
        last = pct;
    }
    EXPECT_EQ(last, 100);
}

// With no executable, moving it aside fails with ENOENT, reported in the "(os error N)" form. The
// verified download is still removed.
TEST_F(UpdateInstall, ExecutableThatCannotBeRenamedLeavesNoDownload) {
    fs::remove(exe);
    auto done = install();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(paths.tmp));  // even a verified download goes with a failed install
    EXPECT_FALSE(fs::exists(paths.old));
}

// The stat device ids show whether /dev/shm sits on another file system than the temp folder; the
// test is skipped if it does not.
TEST_F(UpdateInstall, FailedSwapPutsTheOldExecutableBack) {
    // The download on another file system cannot be renamed onto the executable.
    fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to download to";
    temp_dir elsewhere(shm);
    UpdatePaths split = paths;
    // Only the download moves elsewhere, so the step that renames it onto the executable crosses
    // devices and fails with EXDEV.
    split.tmp = elsewhere.path() / "kva_update.tmp";

    auto done = install_update_body(events, server.url("/new"), split, key.public_pem());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Invalid cross-device link (os error 18)");
    EXPECT_EQ(read_file(exe), old_program);  // rolled back
    EXPECT_FALSE(fs::exists(paths.old));
    EXPECT_FALSE(fs::exists(split.tmp));
}

// However an install fails, nothing it downloaded stays beside the
// executable (nor a download an earlier failed try left there).
TEST_F(UpdateInstall, FailuresLeaveNoDownloadBehind) {
    // Each row writes a stale temporary first, to show that a failed try also removes what an
    // earlier try left.
    test::short_stall_limit limit;
    const std::string half = new_program.substr(0, new_program.size() / 2);
    server.route("GET", "/stalls",
                 [&](const recorded_request&) { return test::part_then_silence(server, half, new_program.size()); });
    server.route("GET", "/cut", [&](const recorded_request&) {
        stand_in_reply reply;
        reply.announced_length = new_program.size();
        // Sends half of the announced length and then returns false, which cuts the connection.
        // The client then sees a network error, not a stall.
        reply.stream = [half](const test::body_writer& write) { return write(half) && false; };
        return reply;
    });
    server.route("GET", "/unsigned", [&](const recorded_request&) { return stand_in_reply::text(new_program); });
    struct row {
        const char* path;
        std::string error;  // its start
    };
    const row rows[] = {
        {"/stalls", "the download stalled: no data for 1 s"},
        {"/cut", server.url("/cut") + ": Network Error: "},
        {"/unsigned", "the downloaded update could not be verified: " + server.url("/unsigned.sig") + ": status code 404"},
        {"/missing", server.url("/missing") + ": status code 404"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        write_file(paths.tmp, "left by an earlier try");
        auto done = install(r.path);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(r.error)) << done.error();
        expect_untouched();
    }
}

TEST_F(UpdateInstall, SecondInstallAtOnceIsRefused) {
    // The first install's body is held back by this gate until the second install has been
    // refused.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    server.route("GET", "/slow", [this, opened](const recorded_request&) {
        stand_in_reply reply;
        reply.announced_length = new_program.size();
        reply.content_type = "application/octet-stream";
        reply.stream = [this, opened](const test::body_writer& write) {
            opened.wait();
            return write(new_program);
        };
        return reply;
    });
    server.route("GET", "/slow.sig", [this](const recorded_request&) { return stand_in_reply::text(key.sign(new_program)); });

    auto first = std::async(std::launch::async, [&] { return install("/slow"); });
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = install("/new");
    gate.set_value();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "an update is already being installed");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(exe), new_program);
    // Once the first install has finished, a new one is accepted.
    EXPECT_TRUE(install("/new"));  // free again afterwards
}

// The expectations: raw 64 bytes pass, base64 passes with whitespace trimmed around it, base64 of
// 63 bytes fails on length, and text that is not base64 fails.
TEST(UpdateSignature, DecodesRawAndBase64) {
    std::string raw(64, '\x01');
    EXPECT_EQ(decode_signature(raw).value(), raw);
    EXPECT_EQ(decode_signature("  " + base64(raw) + "\r\n").value(), raw);
    EXPECT_FALSE(decode_signature(base64(raw.substr(0, 63))));
    EXPECT_FALSE(decode_signature("!!!"));
}

TEST(UpdateSignature, KeyOnOneLineIsAccepted) {
    signing_key key;
    std::string one_line = key.public_pem();
    // Newlines turned into spaces still verify, but a changed message does not.
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    EXPECT_TRUE(verify_ed25519(one_line, "message", key.sign("message")));
    EXPECT_FALSE(verify_ed25519(one_line, "messagE", key.sign("message")));
}

}  // namespace
}  // namespace kva
