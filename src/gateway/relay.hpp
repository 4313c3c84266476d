#pragma once
// The relay: a request passed on to a model server, and that server's
// answer passed back to the client as it arrives.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "gateway/model_server_call.hpp"

namespace kva {

// Sends `body` to the model server on 127.0.0.1:`port` at `path` and makes
// `res` its answer: its status, its media type, and its body as it arrives
// (none for a HEAD). `client`: the client's connection (see
// `call_model_server`). `method` is the one the client sent. An event
// stream goes out, after its first two pieces, at most one piece per
// `event_every` (zero: as it comes, grouped only while pieces come within a
// few milliseconds). False when the server could not be reached (`res` is
// then a 502).
bool relay_to_model_server(std::uint16_t port, const std::string& path, std::string body, int client, const httplib::Request& req,
                           httplib::Response& res, const std::string& method, std::chrono::milliseconds event_every);

// Makes `res` the answer of a request sent to a model server, as above.
bool pass_on(result<model_server_answer> sent, const httplib::Request& req, httplib::Response& res, const std::string& method,
             std::chrono::milliseconds event_every);

}  // namespace kva
