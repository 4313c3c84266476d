/*
 * Drives event_outbox by hand, with the test standing in for the main loop: events and answers are
 * pushed, take() pulls the next batch, and batch_handed() and batch_ran() report a batch entering
 * the page and finishing there. The cases check how batches are sized, that at most two batches
 * sit in the page at once, that an answer goes alone and only after every batch before it ran,
 * when a flush is posted, how an emitter off the main loop waits for room, and what close() drops
 * or hands back.
 */
#include "shell/event_outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kva {
namespace {

using namespace std::chrono_literals;

// An outbox whose flushes are only counted: the test plays the main loop.
struct outbox_fixture {
    // Counts calls of the flush callback the outbox was built with, so a test can see when a flush
    // was posted.
    int posts = 0;
    event_outbox box{[this] { ++posts; }};
};

// A payload whose batch item is close to `bytes` long.
ordered_json text_of(std::size_t bytes) { return ordered_json(std::string(bytes, 'x')); }

// Labels each taken entry by its event name, or "answer" for a queued answer, so a whole batch
// compares as one vector.
std::vector<std::string> names(const std::vector<event_outbox::pending>& taken) {
    std::vector<std::string> out;
    for (const auto& p : taken) out.push_back(p.answer ? "answer" : p.event);
    return out;
}

TEST(EventOutbox, BatchesEventsUpToTheBatchSizeAndAtLeastOne) {
    // Each item also holds brackets and a quoted name, so an event of a third is a little over a
    // third of a batch: two fit, a third would pass the size, and four such events give batches of
    // 2 and 2.
    constexpr std::size_t third = event_outbox::batch / 3;
    struct row {
        const char* what;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> batches;  // events in each batch taken, in order
    } rows[] = {
        {"small events go together", {10, 10, 10}, {3}},
        {"a batch ends before the event that would pass its size", {third, third, third, third}, {2, 2}},
        {"an event larger than a batch goes alone", {10, event_outbox::batch * 2, 10}, {1, 1, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        outbox_fixture f;
        for (std::size_t i = 0; i < r.sizes.size(); ++i)
            ASSERT_TRUE(f.box.push_event("e" + std::to_string(i), text_of(r.sizes[i]), false));
        std::vector<std::size_t> seen;
        std::size_t next = 0;
        // Handing and running each batch at once keeps the page empty, so only batch size decides
        // where a batch ends; an empty take ends the loop.
        for (;;) {
            auto taken = f.box.take();
            if (taken.empty()) break;
            seen.push_back(taken.size());
            for (const auto& e : taken) {
                EXPECT_EQ(e.event, "e" + std::to_string(next++));  // in the order queued
                EXPECT_EQ(e.item, "[" + to_compact(ordered_json(e.event)) + "," + to_compact(e.payload) + "]");
            }
            f.box.batch_handed();
            f.box.batch_ran();
        }
        EXPECT_EQ(seen, r.batches);
    }
}

TEST(EventOutbox, ThePageHoldsAtMostTwoBatchesAndAnAnswerWaitsForAllBeforeIt) {
    outbox_fixture f;
    const ordered_json big = text_of(event_outbox::batch);  // one batch each
    for (const char* name : {"a", "b", "c"}) f.box.push_event(name, big, false);
    f.box.push_answer([] {});
    f.box.push_event("d", 1, false);

    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"a"});
    f.box.batch_handed();
    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"b"});
    f.box.batch_handed();
    // a and b are handed and neither has run, so the page is full.
    EXPECT_TRUE(f.box.take().empty()) << "a third batch while two are in the page";
    f.box.batch_ran();
    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"c"});
    f.box.batch_handed();
    f.box.batch_ran();
    // b is still handed and has not run, so the answer queued after it must wait.
    EXPECT_TRUE(f.box.take().empty()) << "the answer went while a batch before it had not run";
    f.box.batch_ran();
    // The answer goes alone, and the event after it in a batch of its own.
    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"answer"});
    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"d"});
    EXPECT_TRUE(f.box.take().empty());
}

TEST(EventOutbox, PostsOneFlushUntilItStartsAndNoneWhileThePageIsFull) {
    outbox_fixture f;
    const ordered_json big = text_of(event_outbox::batch);  // one batch each
    f.box.push_event("a", big, false);
    f.box.push_answer([] {});
    f.box.push_event("b", big, false);
    // a posted the one flush; the answer and b find it still pending and post none of their own.
    EXPECT_EQ(f.posts, 1);
    f.box.flush_started();
    f.box.push_event("c", big, false);
    EXPECT_EQ(f.posts, 2);
    f.box.flush_started();
    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"a"});
    f.box.batch_handed();
    f.box.batch_ran();
    EXPECT_EQ(names(f.box.take()), std::vector<std::string>{"answer"});
    for (const char* name : {"b", "c"}) {
        EXPECT_EQ(names(f.box.take()), std::vector<std::string>{name});
        f.box.batch_handed();
    }
    // Two batches in the page: the one that ends there flushes again.
    f.box.push_event("d", 1, false);
    EXPECT_EQ(f.posts, 2);
}

TEST(EventOutbox, AnEmitterOffTheMainLoopWaitsForRoomAndTheMainLoopNever) {
    outbox_fixture f;
    // Each item is a little over a quarter of the limit, so four of them pass it; pushes with
    // false still queue because the main loop never waits.
    const ordered_json chunk = text_of(event_outbox::limit / 4);
    // Filled to the limit from the main loop, which never waits.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.box.push_event("fill", chunk, false));

    std::atomic<bool> queued{false};
    auto emitter = std::async(std::launch::async, [&] {
        // true marks an emitter off the main loop, which blocks here while the queue is past the
        // limit.
        bool ok = f.box.push_event("late", 1, true);
        queued = true;
        return ok;
    });
    EXPECT_EQ(emitter.wait_for(200ms), std::future_status::timeout) << "an emitter queued past the limit";
    EXPECT_FALSE(queued);
    // Taking a batch makes room; the emitter goes on.
    EXPECT_FALSE(f.box.take().empty());
    ASSERT_EQ(emitter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(emitter.get());
}

TEST(EventOutbox, ClosingDropsEventsFreesWaitersAndHandsBackAnswers) {
    outbox_fixture f;
    int ran = 0;
    // Five such events put the queue past the limit, so the emitter below blocks until close()
    // frees it.
    for (int i = 0; i < 5; ++i) f.box.push_event("fill", text_of(event_outbox::limit / 4), false);
    f.box.push_answer([&] { ++ran; });
    auto emitter = std::async(std::launch::async, [&] { return f.box.push_event("late", 1, true); });
    EXPECT_EQ(emitter.wait_for(200ms), std::future_status::timeout);

    // close() returns the queued answers for the caller to run, while queued events are dropped.
    auto answers = f.box.close();
    ASSERT_EQ(emitter.wait_for(10s), std::future_status::ready) << "an emitter still waits on a closed outbox";
    EXPECT_FALSE(emitter.get()) << "an event was queued after the window went";
    ASSERT_EQ(answers.size(), 1u);
    answers[0]();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(f.box.take().empty()) << "queued events outlived the window";

    EXPECT_FALSE(f.box.push_event("after", 1, false));
    // Once closed, push_answer gives back the callback it was handed instead of queuing it.
    auto unread = f.box.push_answer([&] { ++ran; });
    ASSERT_TRUE(unread) << "an answer after the window went was kept instead of handed back";
    unread();
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace kva
