// Runs in the page before the page's own script. It gives the page `window.__varnokHost`, shows
// window.alert and window.confirm as native boxes, and hands certain link clicks to the system.
(() => {
  'use strict';
  if (window.__varnokHostReceive) {
    return;
  }

  // WebKitGTK's script message handler on Linux, WebView2's message channel on Windows: both
  // take one string.
  const channel = (window.webkit && window.webkit.messageHandlers &&
                   window.webkit.messageHandlers.varnokHost) ||
      (window.chrome && window.chrome.webview);
  // A host that injects this script into its page's main frame alone puts a secret here, and
  // answers only messages that carry it: a frame's script, which this one never runs in, cannot.
  const frameToken = ''/*frame token*/;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  // Every request settles when the host answers its id.
  const request = (op, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, {resolve, reject});
    try {
      channel.postMessage(frameToken +
                          JSON.stringify({id, op, args: args === undefined ? null : args}));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });

  Object.defineProperty(window, '__varnokHostReceive', {
    value: {
      reply(id, ok, value) {
        const waiting = pending.get(id);
        if (!waiting) {
          return;
        }
        pending.delete(id);
        if (ok) {
          waiting.resolve(value);
        } else {
          waiting.reject(value);
        }
      },
      event(name, payload) {
        const handlers = listeners.get(name);
        if (!handlers) {
          return;
        }
        for (const handler of Array.from(handlers)) {
          try {
            handler(payload);
          } catch (error) {
            console.error(error);
          }
        }
      },
    },
    writable: true,
    configurable: true,
  });

  window.__varnokHost = {
    invoke: (command, args) => request('invoke', {command, args}),
    listen(event, handler) {
      // Each registration is its own entry, so one handler listening twice is called twice and
      // each unlisten removes one.
      const entry = (payload) => handler(payload);
      if (!listeners.has(event)) {
        listeners.set(event, new Set());
      }
      listeners.get(event).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(event);
        if (handlers) {
          handlers.delete(entry);
        }
      });
    },
    appVersion: () => request('appVersion'),
    setTitle: (title) => request('setTitle', {title}).then(() => undefined),
    innerSize: () => request('innerSize'),
    outerSize: () => request('outerSize'),
    scaleFactor: () => request('scaleFactor'),
    currentMonitor: () => request('currentMonitor'),
    setSize: (width, height) => request('setSize', {width, height}).then(() => undefined),
    confirm(message, options) {
      const {title, kind, okLabel, cancelLabel} = options || {};
      return request('confirm', {message, title, kind, okLabel, cancelLabel});
    },
    openFile: (options) => request('openFile', options || {}),
    // The system's handler for the addresses the host allows: web, mail, phone, and the
    // location privacy settings a Wi-Fi scan may point to.
    openLink: (url) => request('openLink', {url}).then(() => undefined),
  };

  // Native message boxes. window.confirm answers with a promise, since a native box cannot hold
  // up the page's script.
  window.alert = (message) => {
    request('messageBox', {message: String(message === undefined ? '' : message)})
        .catch(() => undefined);
  };
  window.confirm = (message) =>
      request('askBox', {message: String(message === undefined ? '' : message)});

  // Links: a primary click without Meta or Alt, on a link with an address that opens in a new
  // window (target _blank, or Ctrl or Shift held), goes to the system's handler for http,
  // https, mailto and tel; every other click behaves as usual.
  const openableSchemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = event.composedPath().find(
        (node) => node instanceof Element && node.localName === 'a');
    if (!link || typeof link.href !== 'string' || !link.href) {
      return;
    }
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    let scheme;
    try {
      scheme = new URL(link.href).protocol;
    } catch (error) {
      return;
    }
    if (!openableSchemes.includes(scheme)) {
      return;
    }
    event.preventDefault();
    request('openLink', {url: link.href}).catch((error) => console.error(error));
  });
})();
