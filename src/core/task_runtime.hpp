#pragma once
// The pool on which long commands run, off the UI thread.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

// Runs `work` on a pool thread (a new one when none is idle). Never blocks.
void run_blocking(std::function<void()> work);

// Runs one task body to its end and turns an escaped exception into the
// failed-join text ("task N panicked with message \"...\"" or
// "task N panicked"), so a failing body never takes the process down.
result<ordered_json> run_task_body(const std::function<result<ordered_json>()>& body);

}  // namespace kva
