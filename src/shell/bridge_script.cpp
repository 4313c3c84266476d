/*
 * Holds the page's bridge scripts as function expressions over a `names` object of command names;
 * bridge_script_with_names turns each one into a call with that object's text. The core script
 * must run first. It installs window.__KVA__ once, with invoke, event listening and the __deliver
 * entries that the shell calls. The dialog script returns early without that object. It adds the
 * dialog calls and then freezes the bridge, so nothing can be added after it.
 */
#include "shell/bridge_script.hpp"

namespace kva {

// Calls travel as one JSON text {"cmd", "args"}; the answer comes back as a
// JSON text {"ok": true, "value": …} or {"ok": false, "error": "…"}, so the
// promise rejects with the plain error text the command gave.
std::string_view bridge_core_script() {
    // listen stores the handler before calling the shell, so an event sent as soon as the shell
    // registers the listener already finds it; the handler is removed again when the call fails.
    // The returned unlisten calls the shell only the first time, since a second delete returns
    // false. deliver loops over a copy, so a handler that unlistens during delivery does not
    // disturb the loop.
    return R"JS(((names) => {
  'use strict';
  if (window.__KVA__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.kva) return;
  const handler = window.webkit.messageHandlers.kva;
  const call = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  // Handlers by event name, each by its id: an event looks up its own.
  const listeners = new Map();
  const named = (name) => {
    if (!listeners.has(name)) listeners.set(name, new Map());
    return listeners.get(name);
  };
  let nextId = 1;
  const event = Object.freeze({
    async listen(name, handlerFn) {
      const id = nextId++;
      const own = named(String(name));
      own.set(id, handlerFn);
      try {
        await call(names.listen, { event: String(name), handler: id });
      } catch (e) {
        own.delete(id);
        throw e;
      }
      return () => {
        if (own.delete(id)) call(names.unlisten, { event: String(name), eventId: id }).catch(() => {});
      };
    },
    emit: (name, payload) => call(names.emit, { event: String(name), payload: payload === undefined ? null : payload }),
    emitTo: (target, name, payload) => call(names.emit_to, { target: String(target), event: String(name), payload: payload === undefined ? null : payload }),
  });
  // Answers whether the page listens to the event.
  const deliver = (name, payload) => {
    const own = listeners.get(name);
    if (!own || !own.size) return false;
    for (const [id, handlerFn] of Array.from(own)) {
      try { handlerFn({ event: name, id, payload }); } catch (e) { console.error(e); }
    }
    return true;
  };
  // The shell's batches: one JSON text, an array of [name, payload] items.
  const deliverBatch = (text) => {
    for (const [name, payload] of JSON.parse(text)) deliver(name, payload);
  };
  const bridge = { core: Object.freeze({ invoke: call }), event, __deliver: deliver, __deliverBatch: deliverBatch };
  Object.defineProperty(window, '__KVA__', { value: bridge, writable: false, configurable: false, enumerable: false });
})
)JS";
}

// A string given as options stands for the title; message, ask and confirm differ only in the
// buttons they ask for.
std::string_view bridge_dialog_script() {
    return R"JS(((names) => {
  'use strict';
  const bridge = window.__KVA__;
  if (!bridge || bridge.dialog) return;
  const invoke = bridge.core.invoke;
  const dialog = Object.freeze({
    open(options = {}) { Object.freeze(options); return invoke(names.open, { options }); },
    save(options = {}) { Object.freeze(options); return invoke(names.save, { options }); },
    message(message, options = {}) {
      const o = typeof options === 'string' ? { title: options } : options;
      return invoke(names.message, { message: String(message), title: o.title ?? null, kind: o.kind ?? null, buttons: 'Ok' });
    },
    ask(message, options = {}) {
      const o = typeof options === 'string' ? { title: options } : options;
      return invoke(names.message, { message: String(message), title: o.title ?? null, kind: o.kind ?? null, buttons: 'YesNo' });
    },
    confirm(message, options = {}) {
      const o = typeof options === 'string' ? { title: options } : options;
      return invoke(names.message, { message: String(message), title: o.title ?? null, kind: o.kind ?? null, buttons: 'OkCancel' });
    },
  });
  Object.defineProperty(bridge, 'dialog', { value: dialog, writable: false, configurable: false, enumerable: true });
  Object.freeze(bridge);
})
)JS";
}

// For a script S and names text N the result is "(S)(N);" followed by a newline: the function
// expression called at once with the names.
std::string bridge_script_with_names(std::string_view script, std::string_view names) {
    std::string text = "(";
    text.append(script).append(")(").append(names).append(");\n");
    return text;
}

}  // namespace kva
