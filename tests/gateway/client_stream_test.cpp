// A client connection under the gateway's time limits: a client that stops
// reading its answer loses its connection after the write stall.
#include "gateway/client_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "gateway/gateway.hpp"
#include "gateway/gateway_test_support.hpp"
#include "models/model_test_support.hpp"

namespace kva {
namespace {

using namespace std::chrono_literals;
using test::patience;
using test::request_text;

TEST(GatewayLimits, AClientThatStopsReadingItsAnswerIsDroppedAfterTheWriteStall) {
    test::temp_home home;
    test::write_file(home.models() / "m.gguf", "GGUF");
    std::atomic<bool> relay_ended{false};
    test::raw_upstream endless([&](int fd) {
        test::raw_upstream::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        const std::string piece(64 * 1024, 'x');
        while (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
        }
        relay_ended = true;
        ::close(fd);
    });
    gateway_models one{[] { return std::vector<std::string>{}; },
                       [&](const std::string&) -> result<std::uint16_t> { return endless.port(); }};
    auto gw = gateway::start(one, {.port = 0, .write_stall = 1s});
    ASSERT_TRUE(gw) << gw.error();
    test::raw_connection reader((*gw)->port());
    reader.send(request_text("POST", "/v1/chat/completions", R"({"model":"m"})"));
    // It never reads: the gateway gives up writing, and so ends the relay.
    EXPECT_TRUE(test::eventually([&] { return relay_ended.load(); }, patience));
    EXPECT_EQ(test::exchange((*gw)->port(), request_text("GET", "/health")).status, 200);
}

}  // namespace
}  // namespace kva
