#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/text.hpp"
#include "platform/sockets.hpp"

namespace kva {
namespace {

constexpr long connect_timeout_ms = 15'000;
// How the error of a body that is not JSON begins (a read error does not).
constexpr std::string_view json_error_prefix = "Failed to read JSON: ";
constexpr std::size_t idle_pool_limit = 100;
// Body bytes held between the connection and the reader before the
// transfer is paused: memory stays flat however large the body is.
constexpr std::size_t pending_limit = 256 * 1024;
// The upload buffer of a body made while it is sent.
constexpr long upload_buffer_size = 1024 * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A header's name or value without the blanks around it and its line's end.
std::string_view trim(std::string_view s) { return trim_ascii_end(trim_ascii_start(s, " \t"), " \t\r\n"); }

const http_header* find_header(const std::vector<http_header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (ascii_iequals(h.first, name)) return &h;
    return nullptr;
}

std::string transport_text(std::string_view url, std::string_view kind, std::string_view detail) {
    std::string text;
    if (!url.empty()) text.append(url).append(": ");
    text.append(kind);
    if (!detail.empty()) text.append(": ").append(detail);
    return text;
}

http_error transport_error(std::string_view url, std::string_view kind, std::string_view detail) {
    return http_error{transport_text(url, kind, detail), 0, std::nullopt};
}

// A parsed URL and the pool key of its server ("scheme://host:port").
struct url_parts {
    std::string url;
    std::string scheme;
    std::string origin;
};

struct curl_url_handle {
    CURLU* h = curl_url();
    ~curl_url_handle() { curl_url_cleanup(h); }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(h, part, &text, flags) != CURLUE_OK || !text) return {};
        std::string out(text);
        curl_free(text);
        return out;
    }
};

result<url_parts> parse_url(const std::string& url, const std::string* base = nullptr) {
    curl_url_handle u;
    if (base) curl_url_set(u.h, CURLUPART_URL, base->c_str(), 0);
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    url_parts parts;
    parts.url = base ? u.get(CURLUPART_URL) : url;
    parts.scheme = u.get(CURLUPART_SCHEME);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ascii_lower);
    parts.origin = parts.scheme + "://" + u.get(CURLUPART_HOST) + ":" + u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
}

bool tls_available() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && (info->features & CURL_VERSION_SSL);
}

// Whether an idle kept connection has bytes waiting (or has ended): an
// answer that went on past its own framing left them, and the next request
// on it would read them as the start of its answer.
bool has_stray_input(int socket) { return socket >= 0 && wait_readable_unless_stopped(socket, -1, 0) != wait_outcome::again; }

// The whole body, at most `limit` bytes: one announced larger fails with
// `too_large` before anything is read, one that keeps coming once it passes
// the limit. A read error (a time-out) keeps its own text.
std::expected<std::string, http_body_error> read_whole_body(http_response& response, std::size_t limit,
                                                            std::string_view too_large) {
    auto over = [&] { return std::unexpected(http_body_error{http_body_failure::too_large, std::string(too_large)}); };
    if (content_length_of(response) > limit) return over();
    std::string body;
    char buffer[64 * 1024];
    for (;;) {
        auto n = response.read(buffer, sizeof buffer);
        if (!n) return std::unexpected(http_body_error{http_body_failure::read, std::move(n).error()});
        if (*n == 0) return body;
        body.append(buffer, *n);
        if (body.size() > limit) return over();
    }
}

}  // namespace

// Idle connections wait in multi handles (each keeps the connection its last
// request used), so a request to the same server reuses one. At most one
// idle handle per server and `idle_pool_limit` in all are kept.
struct http_client::pool {
    struct slot {
        CURLM* multi = nullptr;
        std::string origin;
        int socket = -1;  // its kept connection's, when known
    };

    std::mutex mutex;
    std::deque<slot> idle;  // oldest first
    bool tls = tls_available();

    slot take(const std::string& origin) {
        std::optional<slot> found;
        {
            std::lock_guard lock(mutex);
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if (it->origin == origin) {
                    found = *it;
                    idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (found && !has_stray_input(found->socket)) return *found;
        if (found) curl_multi_cleanup(found->multi);  // closes the connection
        slot s{curl_multi_init(), origin};
        curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, 1L);
        return s;
    }

    void give_back(slot s) {
        CURLM* drop = nullptr;
        {
            std::lock_guard lock(mutex);
            bool known = std::any_of(idle.begin(), idle.end(), [&](const slot& x) { return x.origin == s.origin; });
            if (known) {
                drop = s.multi;
            } else {
                idle.push_back(s);
                if (idle.size() > idle_pool_limit) {
                    drop = idle.front().multi;
                    idle.pop_front();
                }
            }
        }
        if (drop) curl_multi_cleanup(drop);
    }

    ~pool() {
        for (auto& s : idle) curl_multi_cleanup(s.multi);
    }
};

// One request on its way: the easy handle inside its multi handle, the
// response head as it arrives, and body bytes received but not yet read.
struct http_response::transfer {
    http_client::pool* owner = nullptr;
    http_client::pool::slot slot;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string body_to_send;
    http_client::body_source source;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::string url;

    bool status_seen = false;
    bool head_done = false;
    int status = 0;
    std::vector<http_header> headers;

    std::string pending;
    std::size_t pending_pos = 0;
    bool paused = false;
    bool done = false;
    CURLcode code = CURLE_OK;

    // The stall watch: when bytes last arrived, or the reader began to wait.
    using clock = std::chrono::steady_clock;
    std::optional<std::chrono::seconds> stall_limit;
    clock::time_point last_data;
    bool stalled = false;

    transfer(http_client::pool* p, http_client::pool::slot s) : owner(p), slot(std::move(s)) {}

    ~transfer() {
        // A small body may have arrived whole without being read: then the
        // connection can still go back to the pool.
        if (easy && !done && !paused) pump([] { return true; }, true);
        // A connection whose answer failed or broke its framing is closed
        // with its multi handle, never handed to the next request.
        bool reusable = done && code == CURLE_OK;
        if (reusable && easy) {
            curl_socket_t socket = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
            slot.socket = socket;
            reusable = !has_stray_input(socket);
        }
        detach();
        if (reusable) owner->give_back(std::move(slot));
        else curl_multi_cleanup(slot.multi);
    }

    std::size_t available() const { return pending.size() - pending_pos; }

    void detach() {
        if (easy) {
            curl_multi_remove_handle(slot.multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (header_list) {
            curl_slist_free_all(header_list);
            header_list = nullptr;
        }
    }

    void reset_state() {
        errbuf[0] = 0;
        status_seen = head_done = paused = done = stalled = false;
        last_data = clock::now();
        status = 0;
        headers.clear();
        pending.clear();
        pending_pos = 0;
        code = CURLE_OK;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<transfer*>(user);
        t->last_data = clock::now();
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new head (after an interim 1xx answer the real one follows).
            t->status_seen = true;
            t->headers.clear();
            auto sp = line.find(' ');
            std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
            t->status = 0;
            std::size_t i = 0;
            while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') t->status = t->status * 10 + (rest[i++] - '0');
        } else if (line.empty()) {
            if (t->status_seen && (t->status < 100 || t->status >= 200)) t->head_done = true;
        } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
            t->headers.back().second += " " + std::string(trim(line));
        } else {
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<transfer*>(user);
        t->last_data = clock::now();
        if (t->available() >= pending_limit) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (t->pending_pos == t->pending.size()) {
            t->pending.clear();
            t->pending_pos = 0;
        }
        t->pending.append(data, size * count);
        return size * count;
    }

    static size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<transfer*>(user);
        auto n = t->source.read(buffer, size * count);
        if (!n) return CURL_READFUNC_ABORT;
        return *n;
    }

    // Runs the transfer until `ready()` holds or it ends.
    template <class Ready>
    void pump(Ready ready, bool once = false) {
        // Time spent waiting for the reader is no stall: the watch counts from here.
        if (!once) last_data = clock::now();
        while (!done && (once || !ready())) {
            int running = 0;
            curl_multi_perform(slot.multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    done = true;
                    code = msg->data.result;
                }
            }
            if (once || done || ready()) break;
            if (check_stall()) break;
            curl_multi_poll(slot.multi, nullptr, 0, poll_wait_ms(), nullptr);
        }
    }

    // Ends a watched transfer that has received nothing for its limit.
    bool check_stall() {
        if (!stall_limit || clock::now() - last_data < *stall_limit) return false;
        stalled = done = true;
        code = CURLE_OPERATION_TIMEDOUT;
        return true;
    }

    // At most a second, and no later than a watched transfer's stall.
    int poll_wait_ms() const {
        long long wait = 1000;
        if (stall_limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_data + *stall_limit - clock::now());
            wait = std::clamp<long long>(left.count() + 1, 1, wait);
        }
        return static_cast<int>(wait);
    }

    std::string detail() const { return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)); }

    // The kind of a failure before the head was complete.
    std::string_view failure_kind() const {
        switch (code) {
            case CURLE_URL_MALFORMAT: return "Bad URL";
            case CURLE_COULDNT_RESOLVE_HOST: return "Dns Failed";
            case CURLE_UNSUPPORTED_PROTOCOL:  // an answer without a status line
            case CURLE_WEIRD_SERVER_REPLY: return status_seen ? "Bad Header" : "Bad Status";
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE: return "Connection Failed";
            case CURLE_OPERATION_TIMEDOUT: {
                curl_off_t connected = 0;
                curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
                return connected > 0 ? "Network Error" : "Connection Failed";
            }
            default: return "Network Error";
        }
    }

    std::string stall_error_text() const { return http_stall_text(*stall_limit) + " (" + url + ")"; }

    std::string read_error_text() const { return stalled ? stall_error_text() : transport_text(url, "Network Error", detail()); }

    // Starts one request of a chain on this transfer's multi handle.
    void start(const std::string& method, const std::string& target, const std::vector<http_header>& extra,
               std::optional<std::string> body, std::optional<std::chrono::milliseconds> time_left,
               std::optional<std::chrono::seconds> stall) {
        detach();
        reset_state();
        stall_limit = stall;
        url = target;
        easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, without credentials
        curl_easy_setopt(easy, CURLOPT_PROXY, "");           // never a proxy, whatever the environment says
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
        if (time_left) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, time_left->count())));
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, http_user_agent);
        if (!find_header(extra, "accept-encoding") && !find_header(extra, "range"))
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &transfer::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

        for (const auto& [name, value] : extra) {
            // "Name;" is how an empty value is sent ("Name:" would remove the header).
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list = curl_slist_append(header_list, line.c_str());
        }
        header_list = curl_slist_append(header_list, "Expect:");  // no 100-continue round trip
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

        if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (source.read) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.length));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &transfer::on_upload);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
            // A large body leaves in large writes.
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_size);
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            body_to_send = std::move(body).value_or("");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_to_send.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_to_send.size()));
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_multi_add_handle(slot.multi, easy);
    }
};

http_request& http_request::header(std::string_view name, std::string_view value) {
    std::erase_if(headers, [&](const http_header& h) { return ascii_iequals(h.first, name); });
    headers.emplace_back(std::string(name), std::string(value));
    return *this;
}

http_response::http_response(std::unique_ptr<transfer> t) : t_(std::move(t)) {}
http_response::http_response(http_response&&) noexcept = default;
http_response& http_response::operator=(http_response&&) noexcept = default;
http_response::~http_response() = default;

int http_response::status() const { return t_->status; }

const std::string& http_response::url() const { return t_->url; }
std::optional<std::string> http_response::header(std::string_view name) const {
    const http_header* h = find_header(t_->headers, name);
    if (!h || !is_header_text(h->second)) return std::nullopt;
    return h->second;
}

result<std::size_t> http_response::read(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    transfer& t = *t_;
    while (t.available() == 0) {
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over held data at once
            continue;
        }
        if (t.done) {
            if (t.code == CURLE_OK) return 0;
            return fail(t.read_error_text());
        }
        t.pump([&] { return t.available() > 0 || t.paused; });
    }
    std::size_t n = std::min(size, t.available());
    std::memcpy(buffer, t.pending.data() + t.pending_pos, n);
    t.pending_pos += n;
    return n;
}

result<std::string> http_response::into_string() {
    auto body = read_whole_body(*this, http_text_limit, "response too big for into_string");
    if (!body) return fail(std::move(body.error().text));
    return utf8_lossy(*body);
}

std::expected<json, http_body_error> http_response::into_json() {
    auto body = read_whole_body(*this, http_json_limit, http_too_large_text(url(), http_json_limit));
    if (!body) return std::unexpected(std::move(body.error()));
    auto value = parse_json_body(*body);
    if (!value)
        return std::unexpected(http_body_error{http_body_failure::not_json, std::string(json_error_prefix) + value.error()});
    return std::move(*value);
}

std::uint64_t content_length_of(const http_response& response) {
    auto value = response.header("content-length");
    if (!value) return 0;
    // A compressed body is handed over decoded: its length on the wire says
    // nothing about how many bytes the reader will get.
    auto encoding = response.header("content-encoding");
    if (encoding && !encoding->empty() && !ascii_iequals(*encoding, "identity")) return 0;
    return parse_decimal_u64(*value);
}

http_client::http_client() {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    pool_ = std::make_unique<pool>();
}

http_client::~http_client() = default;

http_result http_client::send(const http_request& request, std::optional<std::string> body) {
    return send_with(request, std::move(body), {});
}

http_result http_client::send(const http_request& request, body_source body) {
    return send_with(request, std::nullopt, std::move(body));
}

http_result http_client::send_with(const http_request& request, std::optional<std::string> body, body_source source) {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (request.timeout) deadline = clock::now() + *request.timeout;

    auto first = parse_url(request.url);
    if (!first) return std::unexpected(transport_error(request.url, "Bad URL", first.error()));

    std::string method = request.method;
    std::vector<http_header> headers = request.headers;
    url_parts target = std::move(*first);
    std::unique_ptr<http_response::transfer> t;
    int redirects = 0;

    for (;;) {
        if (target.scheme != "http" && target.scheme != "https")
            return std::unexpected(transport_error(target.url, "Unknown Scheme", "unknown scheme " + target.scheme));
        if (target.scheme == "https" && !pool_->tls)
            return std::unexpected(http_error{"cannot make HTTPS request because no TLS backend is configured", 0, std::nullopt});

        std::optional<std::chrono::milliseconds> time_left;
        if (deadline) {
            time_left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (time_left->count() <= 0) return std::unexpected(transport_error(target.url, "Network Error", "timed out"));
        }
        if (!t) {
            t = std::make_unique<http_response::transfer>(pool_.get(), pool_->take(target.origin));
            // A body made while it is sent goes once: a redirect that would
            // send it again is not followed (see below).
            t->source = std::move(source);
        }
        t->slot.origin = target.origin;
        // The body moves into the transfer (a relayed body may be hundreds of
        // MiB): a redirect that keeps the method is followed only for methods
        // without one.
        t->start(method, target.url, headers, std::move(body), time_left,
                 request.fail_when_stalled ? std::optional(stall_limit()) : std::nullopt);
        body.reset();
        t->pump([&] { return t->head_done; });

        if (!t->head_done) {
            if (t->stalled) return std::unexpected(http_error{t->stall_error_text(), 0, std::nullopt});
            if (t->done && t->code == CURLE_OK)
                return std::unexpected(transport_error(target.url, "Bad Status", "no response head"));
            return std::unexpected(transport_error(target.url, t->failure_kind(), t->detail()));
        }

        int status = t->status;
        if (status >= 300 && status <= 398) {
            if (redirects + 1 >= http_redirect_limit)
                return std::unexpected(transport_error(target.url, "Too Many Redirects",
                                                       "reached max redirects (" + std::to_string(http_redirect_limit) + ")"));
            const http_header* location = find_header(t->headers, "location");
            bool follow = location && is_header_text(location->second);
            if (follow) {
                if (status == 301 || status == 302 || status == 303) {
                    if (method != "HEAD") method = "GET";
                    body.reset();
                    t->source = {};
                } else if (status == 307 || status == 308) {
                    follow = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
                } else {
                    follow = false;
                }
            }
            if (follow) {
                auto next = parse_url(location->second, &target.url);
                if (!next) return std::unexpected(transport_error(location->second, "Bad URL", next.error()));
                // Credentials and the old body's length never travel to the next address.
                std::erase_if(headers, [](const http_header& h) {
                    return ascii_iequals(h.first, "authorization") || ascii_iequals(h.first, "cookie") ||
                           ascii_iequals(h.first, "content-length");
                });
                target = std::move(*next);
                ++redirects;
                continue;
            }
        }

        http_response response(std::move(t));
        if (status >= 400) {
            std::string text = target.url + ": status code " + std::to_string(status);
            if (redirects > 0) text += " (redirected from " + request.url + ")";
            return std::unexpected(http_error{std::move(text), status, std::move(response)});
        }
        return response;
    }
}

void http_client::set_stall_limit(std::chrono::seconds limit) { stall_seconds_ = std::max<std::int64_t>(1, limit.count()); }

std::chrono::seconds http_client::stall_limit() const { return std::chrono::seconds(stall_seconds_.load()); }

std::string http_stall_text(std::chrono::seconds limit) {
    return "the download stalled: no data for " + std::to_string(limit.count()) + " s";
}

std::string http_too_large_text(std::string_view url, std::size_t limit) {
    return transport_text(url, "Too Large", "the answer is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
}

http_client& http_agent() {
    static http_client client;  // created once, on first use, even under concurrent first calls
    return client;
}

}  // namespace kva
