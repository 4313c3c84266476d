#pragma once
#include <string>
#include <string_view>

namespace kva {

// The name of the script message handler and of the page's global object.
inline constexpr std::string_view bridge_handler_name = "kva";

// Injected into the page before its own scripts: the global `__KVA__` with
// core.invoke, event.listen and (second script) dialog.open. Each is a
// function of the built-in commands' names ({"listen": "plugin:event|listen",
// …}), the shell's table being their one home.
std::string_view bridge_core_script();
std::string_view bridge_dialog_script();

// `script` called with the JSON object `names`, ready to inject.
std::string bridge_script_with_names(std::string_view script, std::string_view names);

}  // namespace kva
