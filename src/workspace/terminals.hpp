#pragma once
// The terminal dock's command runners: a command line started through the
// shell with its three standard streams on pipes, its output sent to the page
// one line per "term://data" event, its end as one "term://exit" event.
// Terminals are named by ids the page chooses; the running ones are kept in
// one process-wide table.
#include <string_view>

#include "base/result.hpp"
#include "core/events.hpp"

namespace kva {

// Starts `cmd` in the folder `cwd` of the workspace under `id`; its output
// and its end go out through `events`, which must outlive the command. A
// command still running under that id keeps running, but loses its place in
// the table and its standard input.
status spawn_terminal(app_handle& events, std::string_view id, std::string_view project, std::string_view cwd,
                      std::string_view cmd);

// Hands `text` to the command's standard input, never waiting for it: what
// a full pipe does not take yet is written, in order, by a helper thread.
// "no such terminal", "stdin closed", or the write's error text.
status terminal_input(std::string_view id, std::string_view text);

// Ends the command under `id` and every process it started; nothing for an
// id that is not running.
status kill_terminal(std::string_view id);

}  // namespace kva
