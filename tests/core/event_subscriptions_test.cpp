/*
 * Tests how `event_subscriptions` delivers events. An event named at construction is kept: with no
 * listener, only its latest payload is held and handed to the first `listen`. Other events are
 * dropped. `page_loaded` clears every listener.
 */
#include "core/event_subscriptions.hpp"

#include <gtest/gtest.h>

namespace kva {
namespace {

TEST(EventSubscriptions, KeptEventWaitsForItsFirstListener) {
    event_subscriptions subs({"update://available"});
    ordered_json first = {{"version", "0.2.0"}}, second = {{"version", "0.3.0"}};
    // `emit` returns true only if a listener received the event; here none exists, so `second`
    // replaces `first` as the held value.
    EXPECT_FALSE(subs.emit("update://available", first));
    EXPECT_FALSE(subs.emit("update://available", second));
    EXPECT_FALSE(subs.emit("term://data", first));  // not kept: gone
    auto held = subs.listen("update://available");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], second);
    // The held value is handed over once; a second `listen` gets nothing.
    EXPECT_TRUE(subs.listen("update://available").empty());  // delivered once
    EXPECT_TRUE(subs.listen("term://data").empty());
    EXPECT_TRUE(subs.emit("term://data", first));
    // After `page_loaded` there are no listeners until `listen` is called again, and `unlisten`
    // has the same effect for one event.
    subs.page_loaded();
    EXPECT_FALSE(subs.emit("term://data", first));  // a new page has no listeners yet
    subs.listen("term://data");
    subs.unlisten("term://data");
    EXPECT_FALSE(subs.emit("term://data", first));
}

}  // namespace
}  // namespace kva
