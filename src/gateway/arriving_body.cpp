#include "gateway/arriving_body.hpp"

#include <algorithm>
#include <cstring>

#include "platform/allocator.hpp"

namespace kva {

arriving_body::arriving_body(client_stream& connection, std::uint64_t length) : connection_(connection), length_(length) {
    body_.reserve(length);  // the sending thread reads it in place
    data_ = body_.data();
    // Hundreds of page faults instead of tens of thousands as it fills.
    prefer_huge_pages(body_.data(), body_.capacity());
}

std::size_t arriving_body::more(std::size_t n) {
    n = std::min<std::uint64_t>(n, length_);
    while (body_.size() < n && !broken_) {
        broken_ = !connection_.read_some_body_into(body_, length_);
        {
            std::lock_guard lock(mutex_);
            arrived_ = body_.size();
        }
        changed_.notify_all();
    }
    return body_.size();
}

http_client::body_source arriving_body::source() {
    return {length_, [this](char* buffer, std::size_t size) { return next(buffer, size); }};
}

void arriving_body::decide(verdict v) {
    {
        std::lock_guard lock(mutex_);
        if (verdict_ != verdict::pending) return;
        verdict_ = v;
    }
    changed_.notify_all();
}

std::optional<std::size_t> arriving_body::next(char* buffer, std::size_t size) {
    std::size_t until = 0;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (verdict_ == verdict::abort) return std::nullopt;
            // The last byte waits for the verdict.
            until = verdict_ == verdict::release ? length_ : std::min<std::size_t>(arrived_, length_ - 1);
            if (sent_ < until || sent_ == length_) break;
            changed_.wait(lock);
        }
    }
    // Bytes before `arrived_` are never written again.
    std::size_t n = std::min(size, until - sent_);
    std::memcpy(buffer, data_ + sent_, n);
    sent_ += n;
    return n;
}

}  // namespace kva
