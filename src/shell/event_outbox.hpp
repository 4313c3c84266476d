#pragma once
// Events on their way to the page. Emitters queue them and the main loop
// hands them over in batches, a script evaluation each, at most
// `in_page_limit` of them in the page at a time.
// A batch travels as one JSON text that the page parses in one go: the page
// would take far longer to compile the same events as a script statement
// each (a command's output is an event per line).
// An emitter off the main loop waits while too much is queued, so a command
// that prints without end fills its pipe and waits instead of flooding the
// page (and the memory of both processes) faster than the page can take them,
// and clicks and keys still reach the page between two batches.
// No window in here: the shell posts the flushes and hands the batches over.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kva {

class event_outbox {
public:
    // An event, or an answer to a call (`answer` set): an answer from
    // another thread waits here behind the events sent before it, so the page
    // never sees a command's answer before the progress that led to it.
    struct pending {
        std::string event;
        ordered_json payload;
        std::string item;  // the event as the batch's array item: [name, payload]
        std::function<void()> answer;
    };
    // Queued event text beyond which emitters off the main loop wait.
    static constexpr std::size_t limit = 1 << 20;
    // Event text handed to the page in one evaluation (at least one event).
    static constexpr std::size_t batch = 64 << 10;
    // Batches handed to the page before the first has run: the next one is
    // on its way while the page takes the last, so a busy machine's round
    // trips between the processes do not pace the output.
    static constexpr int in_page_limit = 2;

    // `post_flush` asks the main loop to flush soon (called without the lock
    // held, from whichever thread queued).
    explicit event_outbox(std::function<void()> post_flush);

    // Queues an event. An emitter that may wait (any but the main loop, the
    // one that empties the queue) waits while too much is queued. False once
    // the outbox is closed: the event is dropped.
    bool push_event(std::string_view event, const ordered_json& payload, bool may_wait);
    // Queues an answer behind the events before it. Once the outbox is
    // closed nothing reads it, but it must still run (it releases its call):
    // it is handed back to run elsewhere; otherwise this answers empty.
    std::function<void()> push_answer(std::function<void()> answer);

    // The main loop's flush has begun: a later push posts another.
    void flush_started();
    // Takes the next batch off the queue: events up to about `batch` bytes
    // of text (at least one), or one answer once every batch before it has
    // run in the page; nothing while the page holds as many batches as it
    // may. Wakes the emitters waiting for room.
    std::vector<pending> take();
    // A batch was handed to the page / the page has run one.
    void batch_handed();
    void batch_ran();

    // The window is gone: events are dropped from now on, emitters stop
    // waiting, and the queued answers are handed back to run.
    std::vector<std::function<void()>> close();

private:
    void queue(std::unique_lock<std::mutex>& lock, pending item);

    std::function<void()> post_flush_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<pending> queue_;
    std::size_t bytes_ = 0;
    bool posted_ = false;  // a flush is posted to the main loop
    int in_page_ = 0;      // batches handed to the page and not yet run
    bool closed_ = false;
};

}  // namespace kva
