// @ts-check
// The page side of the bridge: the native shell injects this text at document
// start into every page of the application's windows, with the window's label
// (a JSON string) in place of the placeholder below. Nothing imports it; the
// build embeds it in the shell as it stands.
//
// window.__KESTRUN__:
//   windowLabel                     this window's label
//   invoke(cmd, args = {})          Promise of the command's JSON result;
//                                   rejects with the error value (a plain
//                                   string for command errors)
//   invokeRaw(cmd, bytes)           the same with a raw byte body (Uint8Array,
//                                   ArrayBuffer, typed array or string)
//   new Channel(onmessage?)         pass as a command argument; messages
//                                   arrive in order on .onmessage
//   listen(event, handler)          Promise of an unlisten function; handler
//                                   gets {event, payload}
//   once(event, handler)            the same, for the next event only
//   emit(event, payload)            to every window
//   emitTo(label, event, payload)   to one window
//   localFileUrl(path)              address of a local file for <img> & co.
//   window.{startDragging, minimize, maximize, unmaximize, toggleMaximize,
//           isMaximized, show, hide, close, setFocus}  this window
//   __deliver(items)                the native side's batches
//   __live()                        {channels, listeners}: how many the page
//                                   holds (diagnostics and tests)
(() => {
  "use strict";
  if (window.__KESTRUN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kestrun;
  if (!port) return;
  const windowLabel = __LABEL__;
  /** @type {Map<number, Channel>} */
  const channels = new Map();
  /** @type {Map<string, Map<number, (e: { event: string, payload: unknown }) => void>>} */
  const listeners = new Map();
  // Channel ids start at a random point so that a reloaded page never picks
  // up messages meant for the channels of the page before it.
  let nextChannel = Math.floor(Math.random() * 0x1fffff) * 0x100000 + 1;
  let nextListener = 1;

  /** @param {string} reply "1" or "0" (success, failure), then the JSON value if any */
  const answer = (reply) => {
    const value = reply.length > 1 ? JSON.parse(reply.slice(1)) : null;
    if (reply[0] === "1") return value;
    throw value;
  };
  /** @param {{ c: string, j?: string, b?: string }} msg */
  const post = (msg) => port.postMessage(msg).then(answer);

  /**
   * @param {string} cmd
   * @param {unknown} [args]
   */
  function invoke(cmd, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ c: String(cmd), j: body === undefined ? "null" : body });
  }

  /**
   * @param {string} cmd
   * @param {string | ArrayBuffer | ArrayBufferView} bytes
   */
  function invokeRaw(cmd, bytes) {
    let data;
    if (typeof bytes === "string") data = new TextEncoder().encode(bytes);
    else if (bytes instanceof ArrayBuffer) data = new Uint8Array(bytes);
    else if (ArrayBuffer.isView(bytes)) data = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    else return Promise.reject("invokeRaw needs bytes");
    let binary = "";
    for (let i = 0; i < data.length; i += 0x8000) binary += String.fromCharCode.apply(null, /** @type {number[]} */ (/** @type {unknown} */ (data.subarray(i, i + 0x8000))));
    return post({ c: String(cmd), b: btoa(binary) });
  }

  class Channel {
    /** @param {(message: unknown) => void} [onmessage] */
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return { __kestrunChannel: this.id };
    }
  }

  /**
   * @param {string} event
   * @param {(e: { event: string, payload: unknown }) => void} handler
   */
  function addListener(event, handler) {
    const id = nextListener++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    return () => {
      const s = listeners.get(event);
      if (s) s.delete(id);
    };
  }
  /**
   * @param {string} event
   * @param {(e: { event: string, payload: unknown }) => void} handler
   */
  const listen = (event, handler) => Promise.resolve(addListener(String(event), handler));
  /**
   * @param {string} event
   * @param {(e: { event: string, payload: unknown }) => void} handler
   */
  function once(event, handler) {
    const remove = addListener(String(event), (e) => {
      remove();
      handler(e);
    });
    return Promise.resolve(remove);
  }
  /**
   * @param {string} event
   * @param {unknown} [payload]
   */
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  /**
   * @param {string} target
   * @param {string} event
   * @param {unknown} [payload]
   */
  const emitTo = (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload: payload === undefined ? null : payload });
  /** @param {string} path */
  const localFileUrl = (path) => "asset://localhost/" + encodeURIComponent(path);

  /** @param {string} name */
  const windowCommand = (name) => () => invoke("plugin:window|" + name, { label: windowLabel });
  /** @type {Record<string, () => Promise<unknown>>} */
  const windowApi = {};
  for (const [key, name] of [
    ["startDragging", "start_dragging"],
    ["minimize", "minimize"],
    ["maximize", "maximize"],
    ["unmaximize", "unmaximize"],
    ["toggleMaximize", "toggle_maximize"],
    ["isMaximized", "is_maximized"],
    ["show", "show"],
    ["hide", "hide"],
    ["close", "close"],
    ["setFocus", "set_focus"],
  ])
    windowApi[/** @type {string} */ (key)] = windowCommand(/** @type {string} */ (name));

  /**
   * One batch: [0, channel id, message] for a channel, [1, event, payload]
   * for an event.
   * @param {Array<[number, any, unknown]>} items
   */
  function __deliver(items) {
    for (const item of items) {
      try {
        if (item[0] === 0) {
          const ch = channels.get(item[1]);
          if (ch) ch.onmessage(item[2]);
        } else {
          const set = listeners.get(item[1]);
          if (!set) continue;
          const ev = { event: item[1], payload: item[2] };
          for (const h of [...set.values()]) {
            try {
              h(ev);
            } catch (e) {
              console.error(e);
            }
          }
        }
      } catch (e) {
        console.error(e);
      }
    }
  }

  /** How many channels and event listeners the page holds (diagnostics, tests). */
  function __live() {
    let count = 0;
    for (const set of listeners.values()) count += set.size;
    return { channels: channels.size, listeners: count };
  }

  Object.defineProperty(window, "__KESTRUN__", {
    value: Object.freeze({
      windowLabel,
      invoke,
      invokeRaw,
      Channel,
      listen,
      once,
      emit,
      emitTo,
      localFileUrl,
      window: Object.freeze(windowApi),
      __deliver,
      __live,
    }),
    writable: false,
    configurable: false,
  });
})();
