#pragma once
// A client connection of the gateway as the HTTP library reads and writes
// it, under the gateway's time limits: the library itself only bounds each
// single read, so a client sending its body a byte at a time could hold its
// thread for ever, and one that never reads its answer would hold it for the
// write time-out.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "gateway/gateway.hpp"

namespace kva {

class client_stream final : public httplib::Stream {
public:
    // `stopping`: a descriptor that becomes readable when the server stops,
    // which ends every wait for a request's bytes at once. `bytes`: what has
    // arrived of the request so far (its head whole). A write waits at most
    // `write_stall` for the client to take anything.
    client_stream(int fd, int stopping, const gateway_options& options, std::string bytes, std::chrono::milliseconds write_stall);

    // The head has been read: the body follows.
    void begin_body() { begin(read_phase::body); }
    // The request has been read: the answer is made and written.
    void begin_serving() { begin(read_phase::serving); }

    // Whether the connection can carry another request.
    bool in_step() const { return !broken_; }
    void break_off() { broken_ = true; }

    // What has arrived beyond the request read so far.
    std::string take_leftover() { return buffer_.substr(pos_, filled_ - pos_); }

    // The body's next bytes, from what has arrived and then straight from
    // the connection into `out` (no copy through the library's buffers),
    // until `out` holds `length` bytes. False when the client fails to send
    // them in time.
    bool read_body_into(std::string& out, std::uint64_t length);
    // The same, returning once some bytes have been added.
    bool read_some_body_into(std::string& out, std::uint64_t length);

    bool is_readable() const override { return pos_ < filled_ || wait_readable(); }
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    // What the client takes now, waiting at most the stall limit for it to
    // take anything: a reader that stops reading loses its connection after
    // seconds, while a slow one that keeps reading is never cut.
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return fd_; }

private:
    using steady = std::chrono::steady_clock;
    // What the connection's reads are waiting for, and so how long they may wait.
    enum class read_phase { head, body, serving };

    void begin(read_phase phase) {
        phase_ = phase;
        phase_start_ = steady::now();
        received_ = 0;
    }
    steady::time_point read_deadline() const;
    bool wait_readable() const;
    ssize_t fail_read() {
        broken_ = true;
        return -1;
    }
    bool fail_body() {
        broken_ = true;
        return false;
    }

    int fd_;
    int stopping_;
    const gateway_options& options_;
    std::string buffer_;
    std::size_t pos_ = 0, filled_ = 0;
    int write_stall_ms_;
    read_phase phase_ = read_phase::head;
    steady::time_point phase_start_ = steady::now();
    std::uint64_t received_ = 0;
    bool broken_ = false;
};

}  // namespace kva
