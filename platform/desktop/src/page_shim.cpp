/*
 * Builds the script that joins the page to the native side, and the random key it carries.
 * page_shim_source fills the template's three marks with the key, the command URL and the escaped
 * start value. In the page, invoke posts a bodiless call on the message channel and fetches the
 * command URL when there is a body, and listen registers its handler only after the native side
 * has accepted the subscription. Events come back through event_delivery_body, which calls the
 * shim's deliver function; that parses the payload once and hands the same value to each matching
 * listener.
 */
#include "page_shim.h"

#include <sys/random.h>

#include <cstdint>

#include "torvi/platform/web_assets.h"

namespace torvi::platform {

// Sixteen random bytes make 128 bits, written as two digits each. Hexadecimal matters beyond
// looks: the key is pasted unescaped into the script and sent as a header value.
std::string new_page_key() {
    std::uint8_t bytes[16];
    // With no flags the call waits until the system's random source is ready. A failure or a short
    // count gives an empty key, never a partly random one.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (const std::uint8_t byte : bytes) {
        // High half first: the byte 0xa7 becomes "a7", and 0x05 keeps its leading zero as "05".
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 15]);
    }
    return key;
}

namespace {

// The text as the inside of a double-quoted script string: quotes, backslashes, control
// characters and the two line separators a string literal may not hold as they are escaped.
std::string script_string_body(std::string_view text) {
    std::string body;
    constexpr char digits[] = "0123456789abcdef";
    // Works byte by byte on UTF-8. Bytes of a multi-byte character are all 0x80 or above, so none
    // can be mistaken for a quote, a backslash or a control character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed a byte such as 0xe2 would be negative, pass the
        // test for control characters and index the digits out of range.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            body.push_back('\\');
            body.push_back(static_cast<char>(byte));
        } else if (byte < 0x20 || byte == 0x7f) {
            body += "\\u00";
            body.push_back(digits[byte >> 4]);
            body.push_back(digits[byte & 15]);
        } else if (byte == 0xe2 && text.substr(i, 3) == "\xe2\x80\xa8") {
            // U+2028 is the three bytes e2 80 a8. Near the end of the text substr gives fewer than
            // three, so a cut-off sequence fails the comparison and is copied as it is.
            body += "\\u2028";
            // Passes the last two bytes; the loop's own step passes the first.
            i += 2;
        } else if (byte == 0xe2 && text.substr(i, 3) == "\xe2\x80\xa9") {
            body += "\\u2029";
            i += 2;
        } else {
            body.push_back(static_cast<char>(byte));
        }
    }
    return body;
}

// The shim, with its page key and the command path's URL in place of "@KEY@" and "@URL@".
constexpr std::string_view shim_template = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__TORVI__) return;
  const channel = window.webkit.messageHandlers.torvi;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  // Taken before any script of the page runs, so that none can stand in for them.
  const send = window.fetch.bind(window);
  const BlobType = window.Blob;
  const blobBytes = Function.prototype.call.bind(window.Blob.prototype.arrayBuffer);
  const escape = encodeURIComponent;
  const pageKey = "@KEY@";
  const commandUrl = "@URL@";
  // What the native side knew at launch, before any command of the page.
  const freeze = (value) => {
    if (value !== null && typeof value === "object") {
      for (const member of Object.values(value)) freeze(member);
      Object.freeze(value);
    }
    return value;
  };
  let start = null;
  try {
    start = freeze(parse("@START@"));
  } catch (error) {
    start = null;
  }

  function invoke(name, args, body) {
    let text;
    try {
      text = stringify(args === undefined || args === null ? {} : args);
    } catch (error) {
      return Promise.reject("The command's arguments could not be sent.");
    }
    if (body === undefined) {
      return post({ name: String(name), arguments: text }).then(
        (reply) => parse(reply),
        (error) => Promise.reject(error instanceof Error ? error.message : String(error)));
    }
    // The body goes as bytes, never as text; a Blob's are read first, since WebKit's scheme
    // handler cannot read a body that a Blob holds. The reply is the value's JSON with the
    // status 200, the failure's sentence with any other.
    let headers;
    try {
      headers = { "Torvi-Command": escape(String(name)), "Torvi-Arguments": escape(text),
                  "Torvi-Page-Key": pageKey };
    } catch (error) {
      return Promise.reject("The command's arguments could not be sent.");
    }
    let bytes;
    try {
      bytes = body instanceof BlobType ? blobBytes(body) : Promise.resolve(body);
    } catch (error) {
      bytes = Promise.reject(error);
    }
    const sent = bytes.then(
      (data) => send(commandUrl, { method: "POST", body: data, headers, cache: "no-store", redirect: "error" }),
      () => Promise.reject("The command's arguments could not be sent."));
    return sent.then(
      (response) => response.text().then(
        (reply) => (response.status === 200 ? parse(reply) : Promise.reject(reply))),
      (error) => Promise.reject(typeof error === "string" ? error : "The command could not finish. Try again."));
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

  // Each key the page receives is counted back to the window, which holds a click made after
  // keys until the page has them all (see the window's key order).
  const keys = window.webkit.messageHandlers.torviKeys;
  const sawKey = keys.postMessage.bind(keys);
  window.addEventListener("keydown", (event) => {
    if (event.isTrusted) sawKey(0);
  }, true);

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__TORVI__", { ...fixed, value: Object.freeze({ invoke, listen, start }) });
  Object.defineProperty(window, "__TORVI_DELIVER__", { ...fixed, value: deliver });
})();
)JS";

}  // namespace

std::string page_shim_source(std::string_view page_key, std::string_view start) {
    // The key is hexadecimal and the URL plain: both safe inside a string literal. The start
    // value goes in as a string literal of its own, which the shim parses.
    std::string source(shim_template);
    // Replaces the first occurrence only, which is enough as each mark stands once in the
    // template. The mark must be there: otherwise find gives npos and replace throws
    // std::out_of_range.
    const auto put = [&](std::string_view mark, std::string_view text) {
        source.replace(source.find(mark), mark.size(), text);
    };
    put("@KEY@", page_key);
    // The joined string is a temporary that lives until put returns, long enough for the view of
    // it.
    put("@URL@", std::string(asset_origin) + std::string(command_body_path));
    // Escaped once for the literal, then parsed as JSON: {"a":1} is written as {\"a\":1}, and the
    // script engine reads it back as {"a":1}. Empty text becomes null. Going in last, a start
    // value that happens to contain "@KEY@" keeps it as plain text.
    put("@START@", script_string_body(start.empty() ? std::string_view("null") : start));
    return source;
}

std::string_view event_delivery_body() {
    // The names event and payload must match the dictionary keys that deliver_events fills in.
    // Where the shim did not install its function, the typeof test lets the event drop quietly
    // instead of raising an error.
    return "const deliver = window.__TORVI_DELIVER__;\n"
           "if (typeof deliver === 'function') deliver(event, payload);\n"
           "return null;";
}

}  // namespace torvi::platform
