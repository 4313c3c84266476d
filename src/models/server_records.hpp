#pragma once
// A note in the data folder ("servers/<pid>.json") for each native model
// server while it runs: who started it (this run) and the server itself, each
// by its identity, and the program the server runs. Servers run in sessions
// of their own, so a run that is killed outright (SIGKILL, a crash) leaves
// them running; the next start of the program on the same data folder reads
// the notes of runs that are gone and ends those servers, and only those: a
// process is ended only while it runs a model server's program, so a note
// cannot end anything else. (Container servers are not noted: the engine's
// client has exited once the container runs, and the container itself is
// replaced by the next start of its model.)
#include <filesystem>
#include <memory>

namespace kva {

// A server's note, removed again when this object goes (after the server
// has been ended).
class server_record {
public:
    // Notes the running server `pid`; none when it cannot be noted (the
    // server runs all the same, it is just not found after a crash).
    static std::unique_ptr<server_record> note(int pid);
    ~server_record();
    server_record(const server_record&) = delete;
    server_record& operator=(const server_record&) = delete;

private:
    explicit server_record(std::filesystem::path file) : file_(std::move(file)) {}
    std::filesystem::path file_;
};

// Start-up: ends the servers that earlier runs of this data folder noted and
// that run no more (their run is gone) and drops their notes. A note of a run
// that still runs (another window on the same folder) is left alone, as is a
// process that is not the noted server (its pid taken over since) or that
// does not run a llama-server (the one this data folder uses, or the one
// the note records). Answers how many servers it ended.
int stop_servers_left_behind();

}  // namespace kva
