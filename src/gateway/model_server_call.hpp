#pragma once
// The gateway's hop to a model server: one request to 127.0.0.1 over a
// plain blocking connection of its own, and the answer read as it arrives.
// On the loopback interface a general HTTP client's machinery (a poll loop
// around every read, a pool of connections, content codings) costs more
// than the hop itself, and every request waits for it before its first
// token; here a request is one connect and one send, and each read is one
// receive.
//
// The answer's framing is checked as it is read: a head past 64 KiB, a
// status line that is not HTTP/1.x, more than 10 interim answers, a length
// that is not digits (or two that differ), a chunk size line past 4 KiB or more than 100 trailer lines
// break it, and so does a connection that ends before the end its framing
// gives. The model server closes the connection after the answer (each
// request asks it to), so nothing of one answer can reach the next.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

// A body made while it is sent: each call gives the next bytes (which stay
// where they are until the request has been sent), an empty piece at the
// body's end, none when the body is withdrawn.
using body_pieces = std::function<std::optional<std::string_view>()>;

class model_server_answer {
public:
    int status() const { return status_; }
    // The first header of that name (any case), when its value is plain text.
    std::optional<std::string> header(std::string_view name) const;
    // The body's next bytes: at most `size`, at least one (waiting for it)
    // unless the body has ended (0). An error when the answer breaks.
    result<std::size_t> read(char* buffer, std::size_t size);

private:
    friend result<model_server_answer> call_model_server(std::uint16_t port, const std::string& path, std::string_view body,
                                                         int client);
    friend result<model_server_answer> call_model_server(std::uint16_t port, const std::string& path, std::uint64_t length,
                                                         const body_pieces& body, int client);
    // Connects, sends the request (`send_body(fd, head)` sends its head and
    // its body), and reads the answer's head.
    template <class SendBody>
    static result<model_server_answer> call(std::uint16_t port, const std::string& path, std::uint64_t length, int client,
                                            SendBody send_body);
    enum class framing { none, length, chunked, until_close };
    enum class chunk_part { size_line, data, data_end, trailers };

    model_server_answer(unique_fd fd, std::string url, int client) : fd_(std::move(fd)), url_(std::move(url)), client_(client) {}
    kva::status read_head();
    kva::status take_head(std::string_view head);
    kva::status choose_framing();
    // More bytes from the connection: how many (0 at its end).
    result<std::size_t> receive();
    // Decodes what has arrived into `out`: how many bytes it gave.
    std::size_t take(char* out, std::size_t size);
    std::size_t take_chunked(char* out, std::size_t size);
    std::size_t take_raw(char* out, std::size_t size);
    // Marks the answer broken: its error from here on.
    std::unexpected<std::string> broken(std::string_view what);
    std::size_t arrived() const { return in_.size() - at_; }

    unique_fd fd_;
    std::string url_;
    int client_ = -1;
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string in_;  // arrived and not yet taken from `at_` on
    std::size_t at_ = 0;
    framing framing_ = framing::until_close;
    chunk_part part_ = chunk_part::size_line;
    std::uint64_t left_ = 0;  // of the body (length) or of the chunk (chunked)
    std::size_t trailers_ = 0;
    bool ended_ = false;
    std::optional<std::string> failure_;
};

// Sends `body` (JSON) as a POST to the model server on 127.0.0.1:`port` at
// `path`: its answer once the head has arrived, or the error text
// "http://127.0.0.1:<port><path>: <what>: <detail>". `client`: the
// connection of the client the answer is for, if any. A model server may
// work for minutes before its answer's head (a long prompt), and notices a
// client that went away only when it writes: a client that ends its
// connection while the answer is awaited ends the request at once, freeing
// the model server for the next one.
result<model_server_answer> call_model_server(std::uint16_t port, const std::string& path, std::string_view body,
                                              int client = -1);
// The same with a body of `length` bytes made while it is sent; a body that
// is withdrawn or ends short of its length fails the call (the model server
// sees it cut short).
result<model_server_answer> call_model_server(std::uint16_t port, const std::string& path, std::uint64_t length,
                                              const body_pieces& body, int client = -1);

}  // namespace kva
