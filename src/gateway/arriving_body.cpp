#include "gateway/arriving_body.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/allocator.hpp"

namespace kva {

struct arriving_body::upload {
    enum class verdict { pending, release, abort };

    const char* data;  // the body's bytes, which never move
    std::uint64_t length;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;  // under mutex
    std::size_t sent = 0;     // by the sending side
    verdict decided = verdict::pending;

    void publish(std::size_t size) {
        {
            std::lock_guard lock(mutex);
            arrived = size;
        }
        changed.notify_all();
    }

    void decide(verdict v) {
        {
            std::lock_guard lock(mutex);
            if (decided == verdict::abort) return;
            decided = v;
        }
        changed.notify_all();
    }

    // The bytes that arrived since the last piece, in place; an empty piece
    // once all were given, none once the verdict is to abort.
    std::optional<std::string_view> next() {
        std::size_t until = 0;
        {
            std::unique_lock lock(mutex);
            for (;;) {
                if (sent == length) return std::string_view();
                if (decided == verdict::abort) return std::nullopt;
                // The last byte waits for the verdict.
                until = decided == verdict::release ? length : std::min<std::size_t>(arrived, length - 1);
                if (sent < until) break;
                changed.wait(lock);
            }
        }
        // Bytes before `arrived` are never written again.
        std::string_view piece(data + sent, until - sent);
        sent = until;
        return piece;
    }
};

arriving_body::arriving_body(client_stream& connection, std::uint64_t length) : connection_(connection), length_(length) {
    body_.reserve(length);  // the sending side reads it in place
    // Hundreds of page faults instead of tens of thousands as it fills.
    prefer_huge_pages(body_.data(), body_.capacity());
    upload_ = std::make_shared<upload>(body_.data(), length);
}

std::size_t arriving_body::more(std::size_t n) {
    n = std::min<std::uint64_t>(n, length_);
    while (body_.size() < n && !broken_) {
        broken_ = !connection_.read_some_body_into(body_, length_);
        upload_->publish(body_.size());
    }
    return body_.size();
}

body_pieces arriving_body::pieces() {
    return [shared = upload_] { return shared->next(); };
}

void arriving_body::release() { upload_->decide(upload::verdict::release); }
void arriving_body::abort() { upload_->decide(upload::verdict::abort); }

}  // namespace kva
