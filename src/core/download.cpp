#include "core/download.hpp"

#include <vector>

#include "platform/output_file.hpp"

namespace kva {

result<std::uint64_t> stream_body_to_file(http_response& response, const std::filesystem::path& file, std::size_t buffer_size,
                                          const std::function<void(const download_step&)>& on_percent,
                                          const std::function<void(std::string_view)>& on_piece) {
    const std::uint64_t total = content_length_of(response);
    output_file out = KVA_TRY(output_file::create(file));
    std::vector<char> buffer(buffer_size);
    std::uint64_t done = 0, last_pct = 0;
    for (;;) {
        std::size_t n = KVA_TRY(response.read(buffer.data(), buffer.size()));
        if (n == 0) break;
        std::string_view piece(buffer.data(), n);
        KVA_CHECK(out.write_all(piece));
        if (on_piece) on_piece(piece);
        done += n;
        std::uint64_t pct = total ? done * 100 / total : 0;
        if (pct != last_pct) {
            last_pct = pct;
            if (on_percent) on_percent({pct, done, total});
        }
    }
    KVA_CHECK(out.close());
    return done;
}

}  // namespace kva
