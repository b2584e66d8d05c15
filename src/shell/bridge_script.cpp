// The script the window injects into the page before the page's own script
// runs, and its hash for the page's content-security policy. The script
// gives the page window.__MAROLIN__ (commands, per-call channels, events,
// dialogs, the opener) and the bridge object through which the window
// delivers channel messages and events; it replaces alert and confirm with
// the window's own dialogs.
//
// Every call goes to the window's one script message handler as JSON text
// {kind, name, args} and comes back as JSON text; a failure rejects with the
// command's error text itself (a string), as the page expects.
#include <openssl/evp.h>

#include <string>

#include "shell/shell.h"

namespace shell {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marolin;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 0;

  const call = async (kind, name, args) => {
    let text;
    try {
      text = await post(stringify({ kind, name, args: args === undefined ? null : args }));
    } catch (e) {
      throw e && typeof e.message === 'string' ? e.message : String(e);
    }
    return parse(text);
  };

  class Channel {
    constructor() {
      this.id = ++nextChannel;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  const invoke = async (name, args) => {
    try {
      return await call('invoke', String(name), args);
    } finally {
      // The command has ended: its channels get nothing more.
      if (args && typeof args === 'object') {
        for (const value of Object.values(args)) if (value instanceof Channel) channels.delete(value.id);
      }
    }
  };

  const listen = async (name, fn) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = { fn };
    listeners.get(key).add(entry);
    return () => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    };
  };

  const deliver = (id, message) => {
    const channel = channels.get(id);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(message);
  };

  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.fn({ event: name, payload });
      } catch (e) {
        setTimeout(() => { throw e; }, 0);
      }
    }
  };

  const message = (text, options) => call('shell', 'message', { text: String(text), options: options || null });
  const ask = (text, options) => call('shell', 'ask', { text: String(text), options: options || null });

  const api = Object.freeze({
    core: Object.freeze({ invoke, Channel }),
    event: Object.freeze({ listen }),
    dialog: Object.freeze({ open: (options) => call('shell', 'open', options || {}), message, ask }),
    opener: Object.freeze({ openUrl: (url) => invoke('open_url', { url: String(url) }) }),
  });
  const bridge = Object.freeze({ deliver, emit });
  Object.defineProperty(window, '__MAROLIN__', { value: api, enumerable: false });
  Object.defineProperty(window, '__MAROLIN_BRIDGE__', { value: bridge, enumerable: false });

  // alert returns at once; confirm answers through a promise, which is why
  // the page awaits every confirmation.
  window.alert = (text) => {
    message(text === undefined ? '' : text).catch(() => {});
  };
  window.confirm = (text) => ask(text === undefined ? '' : text).then((yes) => yes === true, () => false);
})();
)JS";

}  // namespace

std::string_view bridge_script() { return kScript; }

std::string bridge_script_hash() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(kScript.data(), kScript.size(), digest, &length, EVP_sha256(), nullptr);
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  encoded.resize(static_cast<std::size_t>(written));
  return "'sha256-" + encoded + "'";
}

}  // namespace shell
