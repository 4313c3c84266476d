// The reference for the boot benchmark: the least a WebKitGTK window with a
// page costs. One GTK window of the app's size holding a web view that loads
// a trivial page from a custom scheme (as the app loads its own); the page's
// one inline script marks itself ready, and painted once its first frame
// is. It accepts an automation session the way the app does, so the
// benchmark starts and reads both through the same driver. Nothing of the
// app is linked in. With KVA_BARE_SOFTWARE=1 it paints as the app does, on
// the processor without compositing, so that a benchmark of painting
// compares like with like (the engine's default composites every frame in
// threads of its own).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>A bare window.</p>"
    "<script>performance.mark('boot:start');performance.mark('boot:chrome');"
    "performance.mark('boot:ready');document.body.dataset.ready='1';"
    "requestAnimationFrame(()=>setTimeout(()=>performance.mark('boot:painted')));</script>"
    "</body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)), "text/html");
    g_object_unref(stream);
}

WebKitWebView* the_view = nullptr;

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) { return the_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "bare-window");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool automation = g_getenv("KVA_AUTOMATION") && std::strcmp(g_getenv("KVA_AUTOMATION"), "1") == 0;
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
    if (g_getenv("KVA_BARE_SOFTWARE") && std::strcmp(g_getenv("KVA_BARE_SOFTWARE"), "1") == 0)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(the_view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(the_view, "bare://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
