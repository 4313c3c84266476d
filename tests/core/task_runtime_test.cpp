#include "core/task_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace kva {
namespace {

// Runs `body` as a task would: on the pool, through the failed-join frame.
result<ordered_json> on_pool(std::function<result<ordered_json>()> body) {
    auto done = std::make_shared<std::promise<result<ordered_json>>>();
    auto answer = done->get_future();
    run_blocking([done, body = std::move(body)] { done->set_value(run_task_body(body)); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
    return answer.get();
}

// The number in "task N ..." of a failed-join text.
unsigned long task_number(const std::string& text) { return std::stoul(text.substr(5)); }

TEST(TaskRuntime, APanickingBodyAnswersTheFailedJoinTextAndTheNextCallWorks) {
    auto with_text = on_pool([]() -> result<ordered_json> { throw std::runtime_error("bad \"thing\"\n"); });
    ASSERT_FALSE(with_text);
    EXPECT_TRUE(with_text.error().starts_with("task ")) << with_text.error();
    EXPECT_TRUE(with_text.error().ends_with(" panicked with message \"bad \\\"thing\\\"\\n\"")) << with_text.error();

    auto without_text = on_pool([]() -> result<ordered_json> { throw 42; });
    ASSERT_FALSE(without_text);
    EXPECT_TRUE(without_text.error().ends_with(" panicked")) << without_text.error();
    EXPECT_GT(task_number(without_text.error()), task_number(with_text.error()));

    // The pool goes on serving, and errors of a body pass unchanged.
    EXPECT_EQ(*on_pool([]() -> result<ordered_json> { return ordered_json("fine"); }), "fine");
    EXPECT_EQ(on_pool([]() -> result<ordered_json> { return fail("body error"); }).error(), "body error");
}

TEST(TaskRuntime, BodiesRunSideBySide) {
    // Each body waits for the other: with one thread per body both finish.
    std::promise<void> first_started, second_started;
    auto a = first_started.get_future().share();
    auto b = second_started.get_future().share();
    auto one = std::async(std::launch::async, [&] {
        return on_pool([&]() -> result<ordered_json> {
            first_started.set_value();
            b.wait();
            return ordered_json(1);
        });
    });
    auto two = on_pool([&]() -> result<ordered_json> {
        second_started.set_value();
        a.wait();
        return ordered_json(2);
    });
    EXPECT_EQ(*two, 2);
    EXPECT_EQ(*one.get(), 1);
}

}  // namespace
}  // namespace kva
