/*
 * Queues events and call answers for the page under one mutex, and hands them to the main loop in
 * batches. A push posts at most one flush through `post_flush` until `flush_started` clears
 * `posted_`. The main loop then calls `take` until it comes back empty, bracketing each batch it
 * gives the page with `batch_handed` and `batch_ran`. `bytes_` counts the queued item text, and
 * waiting emitters block on it while it is at `limit` or more. `close` wakes those emitters and
 * returns the queued answers.
 */
#include "shell/event_outbox.hpp"

#include <utility>

namespace kva {

event_outbox::event_outbox(std::function<void()> post_flush) : post_flush_(std::move(post_flush)) {}

void event_outbox::queue(std::unique_lock<std::mutex>& lock, pending item) {
    bytes_ += item.item.size();
    queue_.push_back(std::move(item));
    // With the page full, the batch that ends there flushes again.
    if (posted_ || in_page_ >= in_page_limit) return;
    posted_ = true;
    // Unlocked first, so `post_flush_` runs without the mutex held.
    lock.unlock();
    post_flush_();
}

bool event_outbox::push_event(std::string_view event, const ordered_json& payload, bool may_wait) {
    pending e{std::string(event), payload, "[" + to_compact(ordered_json(event)) + "," + to_compact(payload) + "]", nullptr};
    std::unique_lock lock(mutex_);
    if (may_wait) room_.wait(lock, [&] { return bytes_ < limit || closed_; });
    if (closed_) return false;
    queue(lock, std::move(e));
    return true;
}

std::function<void()> event_outbox::push_answer(std::function<void()> answer) {
    std::unique_lock lock(mutex_);
    if (closed_) return answer;
    queue(lock, pending{.answer = std::move(answer)});
    return nullptr;
}

void event_outbox::flush_started() {
    std::lock_guard lock(mutex_);
    posted_ = false;
}

std::vector<event_outbox::pending> event_outbox::take() {
    std::vector<pending> taken;
    {
        std::lock_guard lock(mutex_);
        if (in_page_ >= in_page_limit) return taken;
        std::size_t size = 0;
        while (!queue_.empty()) {
            const auto& front = queue_.front();
            bool answer = front.answer != nullptr;
            // An answer goes out alone, and only once no batch is still in the page, so it lands
            // after every earlier event has run.
            if (answer && (in_page_ > 0 || !taken.empty())) break;
            // The first item is always taken, even past `batch`: with 40 KiB items, adding the
            // second would make 80 KiB, which is over 64 KiB, so the batch stops at one.
            if (!taken.empty() && size + front.item.size() > batch) break;
            size += front.item.size();
            taken.push_back(std::move(queue_.front()));
            queue_.pop_front();
            if (answer) break;
        }
        bytes_ -= size;
    }
    room_.notify_all();
    return taken;
}

void event_outbox::batch_handed() {
    std::lock_guard lock(mutex_);
    ++in_page_;
}

void event_outbox::batch_ran() {
    std::lock_guard lock(mutex_);
    --in_page_;
}

std::vector<std::function<void()>> event_outbox::close() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& item : queue_)
            if (item.answer) answers.push_back(std::move(item.answer));
        queue_.clear();
        bytes_ = 0;
    }
    room_.notify_all();
    return answers;
}

}  // namespace kva
