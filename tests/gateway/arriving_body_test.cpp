#include "gateway/arriving_body.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "gateway/gateway.hpp"
#include "gateway/gateway_test_support.hpp"

namespace kva {
namespace {

using test::Gateway;
using test::pattern_body;
using test::request_text;

// A body of MiBs goes to the model server while it arrives, from its first
// "model" on; what its end says (bad UTF-8, no JSON, another "model") still
// decides the answer, and a model server that got part of it never sees it
// whole.
TEST_F(Gateway, ALargeBodyIsJudgedWholeThoughItIsRelayedWhileItArrives) {
    put_model("m.gguf");
    put_model("n.gguf");
    test::stand_in_server other;
    for (auto* server : {&upstream, &other})
        server->route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    port_for = [&](const std::string& id) -> result<std::uint16_t> { return id == "n.gguf" ? other.port() : upstream.port(); };
    const std::string text = pattern_body(3 << 20);
    struct large_case {
        std::string body;
        int status;
        std::string answer;          // "" for the model server's own
        test::stand_in_server* got;  // the model server that gets the body whole, if any
    } cases[] = {
        {R"({"model":"m","messages":[{"content":")" + text + R"("}]})", 200, "", &upstream},
        {R"({"model":"m","messages":[{"content":")" + text + "\xFF" + R"("}]})", 400, R"({"error":"bad body"})", nullptr},
        {R"({"model":"m","messages":[{"content":")" + text + "\"}]", 404,
         R"({"error":{"message":"unknown model ''","type":"invalid_request_error"}})", nullptr},
        {R"({"model":"m","messages":[{"content":")" + text + R"("}],"model":"n"})", 200, "", &other},
        {R"({"model":"zzz","messages":[{"content":")" + text + R"("}],"model":"m"})", 200, "", &upstream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 30) + " ... " + c.body.substr(c.body.size() - 30));
        std::size_t before[] = {upstream.request_count(), other.request_count()};
        auto r = send(request_text("POST", "/v1/chat/completions", c.body));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
        for (auto* server : {&upstream, &other}) {
            std::size_t seen = server->request_count() - before[server == &other];
            EXPECT_EQ(seen, server == c.got ? 1u : 0u) << (server == &other ? "n's server" : "m's server");
            if (server == c.got && seen == 1) {
                EXPECT_TRUE(server->requests().back().body == c.body) << "the relayed body differs";
            }
        }
    }
}

}  // namespace
}  // namespace kva
