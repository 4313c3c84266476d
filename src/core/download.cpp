/*
 * Streams a response body into a file through one reused buffer. Each piece is first checked
 * against the expected size, then written, shown to on_piece and counted. The percentage is
 * recomputed from the announced length and reported only when it changes. Closing the file is
 * checked before the final short-body check.
 */
#include "core/download.hpp"

#include <vector>

#include "platform/output_file.hpp"

namespace kva {

result<std::uint64_t> stream_body_to_file(http_response& response, const std::filesystem::path& file, std::size_t buffer_size,
                                          const std::function<void(const download_step&)>& on_percent,
                                          const std::function<void(std::string_view)>& on_piece,
                                          std::optional<std::uint64_t> expected_size) {
    // content_length_of answers 0 when the length is unknown or the body is compressed. The
    // percentage then stays 0, and on_percent never runs.
    const std::uint64_t total = content_length_of(response);
    output_file out = KVA_TRY(output_file::create(file));
    std::vector<char> buffer(buffer_size);
    std::uint64_t done = 0, last_pct = 0;
    for (;;) {
        std::size_t n = KVA_TRY(response.read(buffer.data(), buffer.size()));
        if (n == 0) break;
        std::string_view piece(buffer.data(), n);
        // `done` never exceeds the expected size, since every earlier piece passed this check, so
        // the subtraction cannot wrap. With 100 expected, 90 done and a 20-byte piece, 10 bytes
        // are written and the download then fails.
        if (expected_size && piece.size() > *expected_size - done) {
            // What fits is kept, as with any failed download; the rest is not written.
            KVA_CHECK(out.write_all(piece.substr(0, *expected_size - done)));
            KVA_CHECK(out.close());
            return fail(download_long_text(*expected_size));
        }
        KVA_CHECK(out.write_all(piece));
        if (on_piece) on_piece(piece);
        done += n;
        // With a total of 1000, reaching 15 bytes gives 1% and one call. At 19 bytes it is still
        // 1%, so nothing is reported.
        std::uint64_t pct = total ? done * 100 / total : 0;
        if (pct != last_pct) {
            last_pct = pct;
            if (on_percent) on_percent({pct, done, total});
        }
    }
    KVA_CHECK(out.close());
    // A close error is reported ahead of a short body, because the close is checked first.
    if (expected_size && done < *expected_size) return fail(download_short_text(done, *expected_size));
    return done;
}

std::string download_short_text(std::uint64_t received, std::uint64_t expected) {
    return "the download ended early: " + std::to_string(received) + " of " + std::to_string(expected) + " bytes";
}

std::string download_long_text(std::uint64_t expected) {
    return "the download went past its listed size of " + std::to_string(expected) + " bytes";
}

}  // namespace kva
