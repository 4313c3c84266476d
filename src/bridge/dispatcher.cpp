/*
 * Looks a command up by name in a table and runs its handler, with the reply object answering the
 * call. Commands marked to run on main are run inline, and any exception becomes a failure answer.
 * Other commands are queued through run_blocking, and their body is wrapped in run_task_body.
 * answer_call sits on top and answers an unknown name itself.
 */
#include "bridge/dispatcher.hpp"

#include "core/task_runtime.hpp"

namespace kva {

// A linear scan where the first match wins, so a later entry with the same name is never reached.
static const command* find_command(std::span<const command> table, std::string_view name) {
    for (const command& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

static result<ordered_json> run_guarded(const command& c, const json& payload, command_env& env) {
    // Building the arguments can throw as well as the handler, so both sit inside the try. An
    // exception not derived from std::exception gets a generic text naming the command.
    try {
        command_args args(c.name, payload);
        return c.handler(args, env);
    } catch (const std::exception& e) {
        return fail(utf8_lossy(e.what()));
    } catch (...) {
        return fail("command " + std::string(c.name) + " failed");
    }
}

bool dispatch_command(std::string_view name, json payload, command_env env, std::shared_ptr<command_reply> reply) {
    return dispatch_from(command_table(), name, std::move(payload), env, std::move(reply));
}

bool dispatch_from(std::span<const command> table, std::string_view name, json payload, command_env env,
                   std::shared_ptr<command_reply> reply) {
    const command* c = find_command(table, name);
    if (!c) return false;
    if (c->where == run_on::main) {
        reply->send(run_guarded(*c, payload, env));
        return true;
    }
    // The call returns before the task runs, so the payload and reply move into the task. `c`
    // points into the table, so the table must still exist when the task runs.
    run_blocking([c, payload = std::move(payload), env, reply = std::move(reply)]() mutable {
        reply->send(run_task_body([&] {
            command_args args(c->name, payload);
            return c->handler(args, env);
        }));
    });
    return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void answer_call(std::string_view name, json payload, command_env env, std::shared_ptr<command_reply> reply) {
    // `reply` is copied rather than moved because the unknown-name path still needs it after the
    // call.
    if (!dispatch_command(name, std::move(payload), env, reply)) reply->send(fail(command_not_found_text(name)));
}

}  // namespace kva
