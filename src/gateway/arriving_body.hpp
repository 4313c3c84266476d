#pragma once
// A large request body that is relayed while it arrives: the model server
// gets its first bytes while the client still sends the rest, and the
// body's last byte only once the whole body has been judged, so that a body
// found wrong at its end (not UTF-8, not JSON, naming another model) never
// reaches the model server whole. The upload sends the bytes from where
// they arrived (a body may be hundreds of MiB): it must end before this
// object goes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/client_stream.hpp"
#include "gateway/model_server_call.hpp"

namespace kva {

class arriving_body {
public:
    arriving_body(client_stream& connection, std::uint64_t length);
    // Ends an upload that has not been given every byte.
    ~arriving_body() { abort(); }
    arriving_body(const arriving_body&) = delete;
    arriving_body& operator=(const arriving_body&) = delete;

    // Receives until the first `n` bytes have arrived (or the client fails
    // to send them in time); how many have. On the receiving thread only.
    std::size_t more(std::size_t n);
    // Where the body will be whole (only what `more` answered is there yet).
    std::string_view whole() const { return {body_.data(), length_}; }
    // Whether the client failed to send the body whole.
    bool broken() const { return broken_; }
    // The whole body, once it has arrived and the upload has ended.
    std::string take() { return std::move(body_); }

    // The body for the upload, on a thread of its own: it gets the bytes as
    // they arrive, and the last one after `release`.
    body_pieces pieces();
    // The verdict: the model server may have the body whole, or not.
    void release();
    void abort();

    struct upload;  // what the upload shares with the receiving side

private:
    client_stream& connection_;
    std::uint64_t length_;
    std::string body_;
    bool broken_ = false;
    std::shared_ptr<upload> upload_;
};

}  // namespace kva
