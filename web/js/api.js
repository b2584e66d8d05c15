// The transport to the program: every route the page calls goes through
// here, in either of the page's two settings.
//
// The page runs in one of two settings. Inside the desktop window the shell
// injects, before this script runs, its API object `window.__MAROLIN__`:
//   core.invoke(name, args)   -> promise of the command's JSON value; a
//                                failure rejects with the command's error text
//   new core.Channel()        -> a per-call channel; set `onmessage` before
//                                passing it as an argument field, its JSON
//                                messages then arrive in order
//   event.listen(name, fn)    -> promise, resolved once the listener is in
//                                place, of a function that removes it
//   dialog.open(options)      -> promise of the chosen path, or null
//   dialog.message(text, o)   -> the message dialog
//   dialog.ask(text, o)       -> promise of true (OK) or false (Cancel)
//   opener.openUrl(url)       -> the desktop's browser
// and its bridge object `window.__MAROLIN_BRIDGE__`; it also replaces
// `alert` and `confirm` (the latter then answers with a promise, which is
// why every confirmation of the page is awaited). In a plain browser the
// page reaches the same routes over HTTP and the streams as event streams.

export function isDesktop() {
  return !!(window.__MAROLIN__ || window.__MAROLIN_BRIDGE__);
}

export function shellInvoke() {
  const api = window.__MAROLIN__;
  return api && api.core && typeof api.core.invoke === 'function' ? api.core.invoke.bind(api.core) : null;
}

// The text of a failure: a command's rejection text, an exception's message.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// The shell's API can appear a moment after the page's script starts: wait
// for it, yielding to the event loop between looks.
export async function invokeCommand(name, args) {
  while (!shellInvoke()) await new Promise((resolve) => setTimeout(resolve, 0));
  return shellInvoke()(name, args);
}

// In a plain browser the page was opened with the server's access token in
// its address (?token=…). Every request sends it back in a header; an event
// stream, which cannot carry headers, names it in its address. The server
// keeps it out of cookies, which a browser would also send to other ports.
const HTTP_TOKEN = new URLSearchParams(location.search).get('token');

export function httpFetch(url, init = {}) {
  if (!HTTP_TOKEN) return fetch(url, init);
  const headers = new Headers(init.headers || {});
  headers.set('x-marolin-token', HTTP_TOKEN);
  return fetch(url, { ...init, headers });
}

export function withToken(url) {
  if (!HTTP_TOKEN) return url;
  return url + (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(HTTP_TOKEN);
}

async function httpGetJson(url) {
  if (isDesktop()) {
    const q = url.indexOf('?');
    const path = q >= 0 && q + 1 < url.length ? url : q >= 0 ? url.slice(0, q) : url;
    return invokeCommand('api', { method: 'GET', path, body: null });
  }
  const res = await httpFetch(url, { headers: { accept: 'application/json' } });
  return res.json();
}

// Never rejects: a failure comes back as { ok: false, data: { error } }, with
// `unreachable` set when the request got no answer at all (plain browser).
async function httpPostJson(path, body) {
  const payload = body === undefined ? null : body;
  if (isDesktop()) {
    try {
      return { ok: true, data: await invokeCommand('api', { method: 'POST', path, body: payload }) };
    } catch (e) {
      return { ok: false, data: { error: errorText(e) } };
    }
  }
  let res;
  try {
    res = await httpFetch(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(payload),
    });
  } catch (e) {
    // No answer at all: the connection to the program is gone.
    return { ok: false, data: { error: errorText(e) }, unreachable: true };
  }
  try {
    return { ok: res.ok, data: await res.json() };
  } catch (e) {
    return { ok: false, data: { error: errorText(e) } };
  }
}

// What apiGet and apiPost run. Only the test hook (main.js) replaces them,
// to watch or hold the page's calls; the page itself never does.
export const calls = { get: httpGetJson, post: httpPostJson };

// GET of a route: its JSON answer; rejects when there is none.
export function apiGet(url) {
  return calls.get(url);
}

// POST of a route with a JSON body: { ok, data }, never rejects (above).
export function apiPost(path, body) {
  return calls.post(path, body);
}

// A per-call channel of the shell whose messages go to `onMessage`.
export function createChannel(onMessage) {
  const channel = new window.__MAROLIN__.core.Channel();
  channel.onmessage = onMessage;
  return channel;
}

// Subscribes to a named event of the shell (desktop only); resolves to the
// function that removes the listener.
export function listen(name, handler) {
  return window.__MAROLIN__.event.listen(name, handler);
}

// Listens to the window's event `name` once the shell's API is there (it
// can appear a moment after the script starts). Resolves to the function
// that stops listening, or null in a plain browser or a window without
// events; rejects as listen() does.
export async function listenInWindow(name, handler) {
  if (!isDesktop()) return null;
  while (!window.__MAROLIN__) await new Promise((resolve) => setTimeout(resolve, 0));
  if (!window.__MAROLIN__.event) return null;
  return listen(name, handler);
}

// ---- routes ----

// The program's databases: { databases (names), main, active }, or null when
// the program did not answer with a list (the caller then leaves what it
// shows as it is).
export async function listDatabases() {
  let answer;
  try {
    answer = await apiGet('/api/databases');
  } catch {
    return null;
  }
  if (!answer || !Array.isArray(answer.databases)) return null;
  return {
    databases: answer.databases.filter((n) => typeof n === 'string'),
    main: typeof answer.main === 'string' ? answer.main : null,
    active: typeof answer.active === 'string' ? answer.active : null,
  };
}
