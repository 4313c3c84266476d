#pragma once
#include <string_view>

namespace kva {

// The name of the script message handler and of the page's global object.
inline constexpr std::string_view bridge_handler_name = "kva";

// Injected into the page before its own scripts: the global `__KVA__` with
// core.invoke, event.listen and (second script) dialog.open.
std::string_view bridge_core_script();
std::string_view bridge_dialog_script();

}  // namespace kva
