#include "page_shim.h"

namespace torvi::platform {

std::string_view page_shim_source() {
    return R"JS((() => {
  "use strict";
  if (window.top !== window || window.__TORVI__) return;
  const channel = window.webkit.messageHandlers.torvi;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(name, args) {
    let text;
    try {
      text = stringify(args === undefined || args === null ? {} : args);
    } catch (error) {
      return Promise.reject("The command's arguments could not be sent.");
    }
    return post({ name: String(name), arguments: text }).then(
      (reply) => parse(reply),
      (error) => Promise.reject(error instanceof Error ? error.message : String(error)));
  }

  const listeners = new Map();
  let nextListener = 1;

  async function listen(event, handler) {
    event = String(event);
    await invoke("plugin:event|listen", { event, target: { kind: "Any" } });
    const id = nextListener++;
    listeners.set(id, { event, handler });
    return () => {
      if (listeners.delete(id)) {
        invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
      }
    };
  }

  function deliver(event, payloadText) {
    let payload;
    try {
      payload = parse(payloadText);
    } catch (error) {
      return;
    }
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== event) continue;
      try {
        listener.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  // The page's title strip drags the window: a plain primary press on the element marked as
  // the drag region itself, not on anything inside or over it. A double click does nothing
  // (the window is maximised by its own button only); a press made by a script never counts.
  window.addEventListener("mousedown", (event) => {
    if (!event.isTrusted || event.button !== 0 || event.detail !== 1) return;
    const target = event.target;
    if (!(target instanceof Element) || target.getAttribute("data-drag-region") !== "true") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__TORVI__", { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__TORVI_DELIVER__", { ...fixed, value: deliver });
})();
)JS";
}

std::string_view event_delivery_body() {
    return "const deliver = window.__TORVI_DELIVER__;\n"
           "if (typeof deliver === 'function') deliver(event, payload);\n"
           "return null;";
}

}  // namespace torvi::platform
