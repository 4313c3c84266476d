/*
 * Builds the gateway's own HTTP answers: a locale-free Date, the Server header, JSON bodies with a
 * lower-case content-type and an open CORS origin, and the {"error": ...} shape, optionally
 * wrapping an API error object.
 */
#include "gateway/answers.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "core/http_client.hpp"

namespace kva {

std::string http_date() {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    // gmtime_r gives UTC, so the fixed "GMT" label holds, and the names come from the tables
    // rather than the locale.
    std::tm t{};
    ::gmtime_r(&now, &t);
    // The 29 characters of the form plus its terminator fit with room to spare.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

void add_server_headers(httplib::Response& res) {
    res.set_header("Date", http_date());
    res.set_header("Server", http_user_agent);
}

void set_content_type(httplib::Response& res, const std::string& type) {
    // Erased first so that the answer does not carry the type under both spellings.
    res.headers.erase("Content-Type");
    res.set_header("content-type", type);
}

void json_response(httplib::Response& res, const json& value, int status) {
    res.status = status;
    res.set_content(to_compact(value), "application/json");
    // set_content names the type under the library's own header; this swaps that for the
    // lower-case one.
    set_content_type(res, "application/json");
    res.set_header("access-control-allow-origin", "*");
}

void answer_error(httplib::Response& res, int status, json what) { json_response(res, json{{"error", std::move(what)}}, status); }

json api_error(std::string message, std::string_view type) {
    json error{{"message", std::move(message)}};
    // An empty type leaves the "type" key out.
    if (!type.empty()) error["type"] = type;
    return error;
}

}  // namespace kva
