/*
 * Builds the JSON status the app reports: the gateway's address, error and running state, then the
 * models folder, the number of running models and the version. It also checks for a usable
 * HF_TOKEN and restarts the app by spawning an executable and then asking the handle to exit.
 */
#include "app/app_info.hpp"

#include <cstdlib>

#include "core/settings.hpp"
#include "update/updater.hpp"
#include "models/model_servers.hpp"
#include "platform/process.hpp"

namespace kva {

ordered_json gateway_info(const App& app) {
    gateway_status::view gateway = app.gateway ? app.gateway->get() : gateway_status::view{};
    // When the gateway is not bound, the configured port is shown, so the address appears even
    // while it is stopped.
    std::uint16_t port = gateway.bound.value_or(load_settings().gateway_port);
    ordered_json info;  // keys in ascending order
    info["gateway"] = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    info["gateway_error"] = gateway.error;
    info["gateway_other_instance"] = gateway.other_instance;
    info["gateway_running"] = gateway.bound.has_value();
    return info;
}

ordered_json app_info(const App& app) {
    // The keys added here sort after every "gateway_" key, so ascending order still holds.
    ordered_json info = gateway_info(app);  // keys in ascending order
    info["models_dir"] = utf8_lossy(models_dir().string());
    info["running"] = app.models ? running_models(*app.models).size() : 0;
    info["version"] = app_version;
    return info;
}

bool env_has_hf_token() {
    const char* value = std::getenv("HF_TOKEN");
    // An empty or non-UTF-8 token counts as none.
    return value && *value && is_valid_utf8(value);
}

void restart_with(app_handle& handle, const std::filesystem::path& exe) {
    child_launch launch;
    launch.argv = {exe.string()};
    // Exit is requested whether or not the spawn succeeded.
    if (auto child = child_process::spawn(launch)) child->release();  // not waited for: it outlives us
    handle.request_exit(0);
}

}  // namespace kva
