#pragma once
// The gateway's own answers: JSON bodies, the error shapes and the headers
// every answer carries.
#include <httplib.h>

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kva {

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string http_date();

// What the server adds to every answer by itself.
void add_server_headers(httplib::Response& res);

// The library names the header "Content-Type" itself; the gateway's own
// headers are all written in lower case.
void set_content_type(httplib::Response& res, const std::string& type);

void json_response(httplib::Response& res, const json& value, int status);

// Every error the gateway answers: {"error": what} with `status`. `what` is
// a short text for a request it cannot take ("bad body", "not found"), or
// the API's error object (`api_error`) for a call that failed.
void answer_error(httplib::Response& res, int status, json what);

// {"message", "type"}, the type left out when there is none.
json api_error(std::string message, std::string_view type = {});

}  // namespace kva
