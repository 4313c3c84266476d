#include "shell/webview_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/event_subscriptions.hpp"
#include "core/events.hpp"
#include "core/version.hpp"
#include "shell/automation_picker.hpp"
#include "shell/bridge_script.hpp"
#include "shell/event_outbox.hpp"
#include "shell/glib_holders.hpp"
#include "shell/main_loop.hpp"

namespace kva {
namespace {

struct shell_state;
void flush_events(shell_state& shell);

// Hands events back to the page and ends the application. Its calls hop onto
// the main loop, where the shell lives.
class window_handle final : public app_handle {
public:
    explicit window_handle(shell_state& shell) : shell_(shell) {}
    void emit(std::string_view event, const ordered_json& payload) override;
    void request_exit(int code) override;

private:
    shell_state& shell_;
};

// The one window's state, handed to every GTK and WebKit callback as its user
// data; it lives until the process ends.
struct shell_state {
    explicit shell_state(shell_options o) : options(std::move(o)), subscriptions(options.events_kept_until_listened) {}
    shell_options options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    window_handle handle{*this};
    event_subscriptions subscriptions;
    event_outbox outbox{[this] { post_to_main([this] { flush_events(*this); }); }};
    int exit_code = 0;
    std::string page_prefix;  // "kva://app/"
    guint close_wait = 0;     // the time limit on the page taking a close request, while it runs
};

// ---- answers ---------------------------------------------------------------

std::string envelope(const result<ordered_json>& answer) {
    ordered_json e;
    e["ok"] = answer.has_value();
    if (answer) e["value"] = *answer;
    else e["error"] = utf8_lossy(answer.error());
    return to_compact(e);
}

struct message_reply_unref {
    void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using message_reply_ptr = std::unique_ptr<WebKitScriptMessageReply, message_reply_unref>;

// One pending script call. Answers exactly once, from any thread; a call
// dropped without an answer still answers, so the page's promise settles.
void queue_answer(shell_state& shell, std::function<void()> answer);

class script_reply final : public command_reply {
public:
    script_reply(shell_state& shell, WebKitScriptMessageReply* reply, JSCContext* js)
        : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), js_(adopt(JSC_CONTEXT(g_object_ref(js)))) {}
    ~script_reply() override {
        if (!sent_) deliver(fail("the call ended without an answer"));
    }
    void send(result<ordered_json> answer) override {
        if (sent_.exchange(true)) return;
        deliver(answer);
    }

private:
    // The page's side of the call, released on the main loop once answered.
    struct page_call {
        message_reply_ptr reply;
        gobject_ptr<JSCContext> js;
        std::string text;
    };

    void deliver(const result<ordered_json>& answer) {
        sent_ = true;
        auto call = std::make_shared<page_call>(page_call{std::move(reply_), std::move(js_), envelope(answer)});
        auto finish = [call] {
            auto value = adopt(jsc_value_new_string(call->js.get(), call->text.c_str()));
            webkit_script_message_reply_return_value(call->reply.get(), value.get());
        };
        if (on_main_thread()) finish();
        else queue_answer(shell_, finish);
    }

    shell_state& shell_;
    message_reply_ptr reply_;
    gobject_ptr<JSCContext> js_;
    std::atomic<bool> sent_{false};
};

// ---- events ----------------------------------------------------------------

void on_batch_delivered(GObject* view, GAsyncResult* done, gpointer data) {
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), done, &error)) g_object_unref(value);
    if (error) g_error_free(error);
    auto& shell = *static_cast<shell_state*>(data);
    shell.outbox.batch_ran();
    flush_events(shell);
}

// The page's call that delivers a batch: the events it listens to as one
// JSON array text, in a script string. JSON text holds no raw control
// character, so quotes and backslashes are all a string needs escaped, and
// the script is written in one pass over the items (a batch is large, and
// every copy of it costs the main loop). Empty when the page listens to none.
std::string batch_script(shell_state& shell, const std::vector<event_outbox::pending>& taken) {
    constexpr std::string_view head = "window.__KVA__?.__deliverBatch(\"[", tail = "]\");";
    std::size_t size = head.size() + tail.size();
    for (const auto& e : taken) size += e.item.size() * 2;
    std::string script;
    script.reserve(size);
    script += head;
    bool any = false;
    for (const auto& e : taken) {
        if (!shell.subscriptions.emit(e.event, e.payload)) continue;
        if (any) script += ',';
        any = true;
        for (std::size_t at = 0; at < e.item.size();) {
            std::size_t special = std::min(e.item.find_first_of("\"\\", at), e.item.size());
            script.append(e.item, at, special - at);
            if (special == e.item.size()) break;
            script.append({'\\', e.item[special]});
            at = special + 1;
        }
    }
    if (!any) return {};
    script += tail;
    return script;
}

// On the main loop: hands the page the next batches of events that it
// listens to, and comes back here as the page runs each.
void flush_events(shell_state& shell) {
    event_outbox& box = shell.outbox;
    box.flush_started();
    for (;;) {
        auto taken = box.take();
        if (taken.empty()) return;
        if (taken.front().answer) {
            taken.front().answer();
            continue;
        }
        std::string script = batch_script(shell, taken);
        if (script.empty() || !shell.view) continue;
        box.batch_handed();
        webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, on_batch_delivered, &shell);
    }
}

void queue_answer(shell_state& shell, std::function<void()> answer) {
    // Once the window is gone nothing reads the answer, but it still runs so
    // that the page's side of the call is released on the main loop.
    if (auto unread = shell.outbox.push_answer(std::move(answer))) post_to_main(std::move(unread));
}

void window_handle::emit(std::string_view event, const ordered_json& payload) {
    // The main loop never waits here: it is the one that empties the queue.
    shell_.outbox.push_event(event, payload, !on_main_thread());
}

void window_handle::request_exit(int code) {
    post_to_main([&shell = shell_, code] {
        shell.exit_code = code;
        if (shell.window) gtk_widget_destroy(shell.window);
    });
}

// ---- the shell's own commands ----------------------------------------------

std::string text_member(const json& o, const char* key) {
    if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
    return {};
}

bool bool_member(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

json member_or(const json& args, const char* key, json otherwise) {
    return args.is_object() && args.contains(key) ? args[key] : std::move(otherwise);
}

// What a file chooser's answer needs: where it goes and its shape.
struct pending_choice {
    std::shared_ptr<command_reply> reply;
    bool many;
};

void on_file_chosen(GtkNativeDialog* dialog, gint response, pending_choice* pending) {
    auto chooser = adopt(dialog);  // the reference taken at its creation ends with its answer
    ordered_json chosen = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        ordered_json list = ordered_json::array();
        for (GSList* f = files; f; f = f->next) list.push_back(utf8_lossy(static_cast<char*>(f->data)));
        g_slist_free_full(files, g_free);
        if (pending->many) chosen = list;
        else if (!list.empty()) chosen = list[0];
    }
    pending->reply->send(chosen);
}

void file_dialog(shell_state& shell, const json& options, bool save, std::shared_ptr<command_reply> reply) {
    bool directory = bool_member(options, "directory");
    bool multiple = bool_member(options, "multiple") && !save;
    if (auto path = automation_picker_answer(shell.options.automation)) {
        ordered_json chosen = utf8_lossy(*path);
        reply->send(multiple ? ordered_json::array({chosen}) : chosen);
        return;
    }
    std::string title = text_member(options, "title");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(shell.window), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    std::string start = text_member(options, "defaultPath");
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    connect_owning(chooser, "response", on_file_chosen,
                   std::make_unique<pending_choice>(pending_choice{std::move(reply), multiple}));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void on_message_answered(GtkDialog* dialog, gint response, std::shared_ptr<command_reply>* reply) {
    (*reply)->send(ordered_json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply) {
    std::string kind = text_member(args, "kind");
    std::string buttons = text_member(args, "buttons");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkButtonsType set = buttons == "YesNo" ? GTK_BUTTONS_YES_NO : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, type, set, "%s", text_member(args, "message").c_str());
    std::string title = text_member(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    connect_owning(dialog, "response", on_message_answered, std::make_unique<std::shared_ptr<command_reply>>(std::move(reply)));
    gtk_widget_show(dialog);
}

void event_listen(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply) {
    std::string event = text_member(args, "event");
    auto held = shell.subscriptions.listen(event);
    reply->send(ordered_json(member_or(args, "handler", nullptr)));
    for (auto& payload : held) shell.handle.emit(event, payload);
}

void event_unlisten(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply) {
    shell.subscriptions.unlisten(text_member(args, "event"));
    reply->send(nullptr);
}

void event_emit(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply) {
    shell.handle.emit(text_member(args, "event"), ordered_json(member_or(args, "payload", nullptr)));
    reply->send(nullptr);
}

void dialog_open(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply) {
    file_dialog(shell, member_or(args, "options", json::object()), false, std::move(reply));
}

void dialog_save(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply) {
    file_dialog(shell, member_or(args, "options", json::object()), true, std::move(reply));
}

// The shell's own commands: the page may call these and no other "plugin:"
// name. The injected script takes their names from here too.
struct builtin_command {
    std::string_view name;
    void (*run)(shell_state& shell, const json& args, std::shared_ptr<command_reply> reply);
};

// clang-format off
const builtin_command builtin_commands[] = {
    {"plugin:event|listen",   event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:event|emit",     event_emit},
    {"plugin:event|emit_to",  event_emit},
    {"plugin:dialog|open",    dialog_open},
    {"plugin:dialog|save",    dialog_save},
    {"plugin:dialog|message", message_dialog},
};
// clang-format on

void run_builtin(shell_state& shell, const std::string& name, const json& args, std::shared_ptr<command_reply> reply) {
    for (const builtin_command& c : builtin_commands)
        if (c.name == name) return c.run(shell, args, std::move(reply));
    reply->send(fail(name + " not allowed: the application's permissions do not grant this command"));
}

// The names the injected script calls them by: {"listen": "plugin:event|listen", …}.
ordered_json builtin_script_names() {
    ordered_json names = ordered_json::object();
    for (const builtin_command& c : builtin_commands) names[std::string(c.name.substr(c.name.find('|') + 1))] = c.name;
    return names;
}

// ---- the bridge ------------------------------------------------------------

bool page_is_ours(const shell_state& shell) {
    const char* uri = webkit_web_view_get_uri(shell.view);
    return uri && std::string_view(uri).starts_with(shell.page_prefix);
}

gboolean on_script_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, shell_state* shell) {
    auto reply = std::make_shared<script_reply>(*shell, raw_reply, jsc_value_get_context(value));
    if (!page_is_ours(*shell)) {
        reply->send(fail("calls are accepted only from the application's own page"));
        return TRUE;
    }
    gchar_ptr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    auto message = parse_json_strict(text ? text.get() : "");
    if (!message || !message->is_object() || !(*message)["cmd"].is_string()) {
        reply->send(fail("malformed call"));
        return TRUE;
    }
    std::string name = (*message)["cmd"].get<std::string>();
    json args = message->contains("args") ? (*message)["args"] : json::object();
    if (name.starts_with("plugin:")) {
        run_builtin(*shell, name, args, reply);
        return TRUE;
    }
    shell->options.dispatch(name, std::move(args), std::move(reply));
    return TRUE;
}

// ---- the page's files ------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const shell_state& shell = *static_cast<const shell_state*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    std::optional<page_file> body;
    if (uri.starts_with(shell.page_prefix)) body = shell.options.find_page_file(path);

    auto* bytes = body ? new std::string(std::move(body->bytes)) : new std::string("not found");
    auto stream = adopt(g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr));
    g_object_set_data_full(G_OBJECT(stream.get()), "kva-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string type = body ? body->content_type : "text/plain; charset=utf-8";
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (body)
        soup_message_headers_append(headers, "Content-Security-Policy", shell.options.window.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    if (!body) webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the app's own page is ever shown: no navigation elsewhere, no new
// windows, no page dropped onto the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, shell_state* shell) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !std::string_view(uri).starts_with(shell->page_prefix)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// ---- the context menu ------------------------------------------------------

struct menu_action {
    WebKitContextMenuAction action;
    const char* name;
};

// The entries the engine's menu keeps: editing only. Its navigation entries
// (Back, Forward, Stop, Reload) would throw the page away with the unsaved
// tabs in it and leave its terminals' children running out of reach.
constexpr menu_action editing_actions[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
};

// Names for the report of what was offered (automation only).
constexpr menu_action other_actions[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, "separator"},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "back"},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "forward"},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "stop"},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "reload"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "inspect"},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input-methods"},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "emoji"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-plain-text"},
};

const char* editing_name(WebKitContextMenuAction action) {
    for (const menu_action& a : editing_actions)
        if (a.action == action) return a.name;
    return nullptr;
}

std::string action_name(WebKitContextMenuAction action) {
    if (const char* name = editing_name(action)) return name;
    for (const menu_action& a : other_actions)
        if (a.action == action) return a.name;
    return "action " + std::to_string(static_cast<int>(action));
}

// Drops every entry but the editing ones; with none left, no menu shows.
// Under automation the entries as offered and as kept are reported to the
// page ("shell://context-menu"), so the real window's menu can be checked.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, shell_state* shell) {
    ordered_json offered = ordered_json::array(), kept = ordered_json::array();
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        offered.push_back(action_name(action));
        if (editing_name(action)) kept.push_back(action_name(action));
        else dropped.push_back(item);
    }
    for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
    if (shell->options.automation) shell->handle.emit("shell://context-menu", {{"offered", offered}, {"kept", kept}});
    return kept.empty() ? TRUE : FALSE;
}

// The engine keeps an undo history for text fields but binds no key to it
// here: Ctrl+Z undoes and Ctrl+Shift+Z or Ctrl+Y redoes. Connected after the
// view's own handler, so it only sees the keys the page left alone.
gboolean on_key_left_alone(GtkWidget* widget, GdkEventKey* event, gpointer) {
    constexpr auto mods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
    const auto held = event->state & mods;
    const guint key = gdk_keyval_to_lower(event->keyval);
    const char* command = nullptr;
    if (key == GDK_KEY_z && held == GDK_CONTROL_MASK) command = WEBKIT_EDITING_COMMAND_UNDO;
    else if ((key == GDK_KEY_z && held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) || (key == GDK_KEY_y && held == GDK_CONTROL_MASK))
        command = WEBKIT_EDITING_COMMAND_REDO;
    if (!command) return FALSE;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), command);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, shell_state* shell) {
    if (event == WEBKIT_LOAD_STARTED) shell->subscriptions.page_loaded();
}

// A script or the automation closing the page closes the window.
void on_page_closed(WebKitWebView*, shell_state* shell) {
    if (shell->window) gtk_widget_destroy(shell->window);
}

// ---- the window's close request ------------------------------------------

// How long the page has to take a close request (the window manager's close
// button, Alt+F4) before the window closes anyway: a page that hangs or has
// not loaded must not make the window unclosable. It bounds only the taking;
// a question the page then asks stays up as long as the user likes.
constexpr guint close_taken_limit_seconds = 5;

gboolean close_untaken(gpointer data) {
    auto& shell = *static_cast<shell_state*>(data);
    shell.close_wait = 0;
    if (shell.window) gtk_widget_destroy(shell.window);
    return G_SOURCE_REMOVE;
}

// The page ran the request: it listens (and answers with `close_window` or
// keeps the window), or it does not, and nothing there can be lost.
void on_close_request_run(GObject* view, GAsyncResult* done, gpointer data) {
    auto& shell = *static_cast<shell_state*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), done, &error);
    bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (!shell.close_wait) return;  // closed meanwhile
    g_source_remove(shell.close_wait);
    shell.close_wait = 0;
    if (!taken && shell.window) gtk_widget_destroy(shell.window);
}

// The window stays until the page says otherwise. The request goes to the
// page at once, not behind the events queued for it (a command's output); a
// second one while the first is on its way adds nothing.
gboolean on_close_requested(GtkWidget*, GdkEvent*, shell_state* shell) {
    if (!shell->view) return FALSE;
    if (shell->close_wait) return TRUE;
    shell->close_wait = g_timeout_add_seconds(close_taken_limit_seconds, close_untaken, shell);
    std::string script =
        "window.__KVA__?.__deliver(" + to_compact(ordered_json(event_name::close_requested)) + ", null) === true;";
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_close_request_run, shell);
    return TRUE;
}

GtkWidget* on_new_page_wanted(WebKitWebView*, WebKitNavigationAction*, shell_state*) { return nullptr; }

void on_window_destroyed(GtkWidget*, shell_state* shell) {
    // Answers still run (each releases its call); events are dropped.
    for (auto& answer : shell->outbox.close()) post_to_main(std::move(answer));
    if (shell->options.window_destroyed) shell->options.window_destroyed();
    shell->window = nullptr;
    shell->view = nullptr;
    gtk_main_quit();
}

// ---- building the window ---------------------------------------------------

gobject_ptr<WebKitUserContentManager> make_content_manager(shell_state& shell) {
    auto manager = adopt(webkit_user_content_manager_new());
    std::string names = to_compact(builtin_script_names());
    for (std::string_view source : {bridge_core_script(), bridge_dialog_script()}) {
        std::string text = bridge_script_with_names(source, names);
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager.get(), script);
        webkit_user_script_unref(script);
    }
    if (std::string css = shell.options.window.style_sheet ? shell.options.window.style_sheet() : ""; !css.empty()) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(manager.get(), sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    std::string name(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), name.c_str(), nullptr);
    connect(manager.get(), ("script-message-with-reply-received::" + name).c_str(), on_script_call, &shell);
    return manager;
}

WebKitWebView* automation_view(WebKitAutomationSession*, shell_state* shell) { return shell->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, shell_state* shell) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kalvoren-agent");
    webkit_application_info_set_version(info, app_version_major, app_version_minor, app_version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    connect(session, "create-web-view", automation_view, shell);
}

using window_icon = decltype(window_spec::icon);

gobject_ptr<GdkPixbuf> icon_pixbuf(const window_icon& icon) {
    auto* copy = new window_icon(icon);
    return adopt(gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
        [](guchar*, gpointer data) { delete static_cast<window_icon*>(data); }, copy));
}

void build_window(shell_state& s, bool automation) {
    const window_spec& config = s.options.window;
    s.page_prefix = page_origin(config.scheme) + "/";

    // Kept for the life of the process: the web engine is never torn down
    // while the process ends.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web_context, config.scheme.c_str(), serve_asset, &s, nullptr);
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        connect(web_context, "automation-started", on_automation_started, &s);
    }

    auto manager = make_content_manager(s);
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager.get(),
                                          "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_developer_extras(settings, automation);
    // The page is a document of text that changes in small places; painting
    // just those places on the processor costs less than compositing the
    // whole window each frame, which without a GPU runs in software over
    // every core, and with one shares it with a model that may be running
    // there. Either way the model is what the window must not slow.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    connect(s.view, "decide-policy", on_decide_policy, &s);
    connect(s.view, "load-changed", on_load_changed, &s);
    connect(s.view, "close", on_page_closed, &s);
    connect(s.view, "create", on_new_page_wanted, &s);
    connect(s.view, "context-menu", on_context_menu, &s);
    g_signal_connect_after(s.view, "key-press-event", G_CALLBACK(on_key_left_alone), nullptr);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(s.window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (config.center) gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
    gtk_window_set_icon(GTK_WINDOW(s.window), icon_pixbuf(config.icon).get());

    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    connect(s.window, "delete-event", on_close_requested, &s);
    connect(s.window, "destroy", on_window_destroyed, &s);
    std::string url = s.page_prefix + config.url;
    webkit_web_view_load_uri(s.view, url.c_str());
    gtk_widget_show_all(s.window);
}

}  // namespace

std::string page_origin(const std::string& scheme) { return scheme + "://app"; }

result<int> run_shell(shell_options options) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    // One window per process: its state lives as long as the process, since
    // callbacks and queued closures may still name it while the loop ends.
    static shell_state state{std::move(options)};
    mark_main_thread();
    build_window(state, state.options.automation);
    if (state.options.setup) post_to_main([] { state.options.setup(state.handle); });
    gtk_main();
    return state.exit_code;
}

}  // namespace kva
