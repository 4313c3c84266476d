#pragma once
// Ownership of GLib and GObject values by type: a reference or a string is
// released when its holder goes, and a signal's user data lives exactly as
// long as its connection.
#include <glib-object.h>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kva {

struct gobject_unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Owns one reference to a GObject.
template <class T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

// Takes over a reference the caller already holds (a "new" or "ref" call).
template <class T>
gobject_ptr<T> adopt(T* object) {
    return gobject_ptr<T>(object);
}

struct gfree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// Owns a string (or other block) that GLib allocated.
using gchar_ptr = std::unique_ptr<char, gfree>;

template <class Function>
struct last_parameter;
template <class R, class... A>
struct last_parameter<R(A...)> {
    using type = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
};

// Connects `handler` (a function whose last parameter is `Data*`) with `data`
// as its user data; `data` is not owned and must outlive the connection.
template <class Handler, class Data>
gulong connect(gpointer instance, const char* signal, Handler* handler, Data* data) {
    static_assert(std::is_same_v<typename last_parameter<Handler>::type, Data*>, "the handler takes its user data last");
    return g_signal_connect(instance, signal, G_CALLBACK(handler), data);
}

// Same, handing `data` to the connection: it is deleted when the connection
// goes (the signal is disconnected or its instance finalized).
template <class Handler, class Data>
gulong connect_owning(gpointer instance, const char* signal, Handler* handler, std::unique_ptr<Data> data) {
    static_assert(std::is_same_v<typename last_parameter<Handler>::type, Data*>, "the handler takes its user data last");
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), data.release(),
        [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); }, GConnectFlags(0));
}

}  // namespace kva
