// The page's common ground: constants, the transport to the program and the
// helpers that every view shares.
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

const FILES = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'];
const START_FEN = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
const PIECE_LETTER = { p: 'P', n: 'N', b: 'B', r: 'R', q: 'Q', k: 'K' };

function $(id) {
  return document.getElementById(id);
}

// ---- transport ----

function isDesktop() {
  return !!(window.__MAROLIN__ || window.__MAROLIN_BRIDGE__);
}

function shellInvoke() {
  const api = window.__MAROLIN__;
  return api && api.core && typeof api.core.invoke === 'function' ? api.core.invoke.bind(api.core) : null;
}

// The shell's API can appear a moment after the page's script starts: wait
// for it, yielding to the event loop between looks.
async function invokeCommand(name, args) {
  while (!shellInvoke()) await new Promise((resolve) => setTimeout(resolve, 0));
  return shellInvoke()(name, args);
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// A new element with an optional class and text (always as text).
function makeElement(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// In a plain browser the page was opened with the server's access token in
// its address (?token=…). Every request sends it back in a header; an event
// stream, which cannot carry headers, names it in its address. The server
// keeps it out of cookies, which a browser would also send to other ports.
const HTTP_TOKEN = new URLSearchParams(location.search).get('token');

function httpFetch(url, init = {}) {
  if (!HTTP_TOKEN) return fetch(url, init);
  const headers = new Headers(init.headers || {});
  headers.set('x-marolin-token', HTTP_TOKEN);
  return fetch(url, { ...init, headers });
}

function withToken(url) {
  if (!HTTP_TOKEN) return url;
  return url + (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(HTTP_TOKEN);
}

async function apiGet(url) {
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
async function apiPost(path, body) {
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

// A per-call channel of the shell whose messages go to `onMessage`.
function createChannel(onMessage) {
  const channel = new window.__MAROLIN__.core.Channel();
  channel.onmessage = onMessage;
  return channel;
}

// Subscribes to a named event of the shell (desktop only); resolves to the
// function that removes the listener.
function listen(name, handler) {
  return window.__MAROLIN__.event.listen(name, handler);
}

// ---- text ----

// Text from outside (PGN, database names, engine output, server messages)
// only ever enters markup through here or through textContent. Both quote
// kinds are escaped, so the result is safe inside either kind of attribute.
function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const NUMBER_FORMAT = new Intl.NumberFormat('nl-NL');

function formatNumber(value) {
  return NUMBER_FORMAT.format(value);
}

// ---- pieces ----

function pieceUrl(name) {
  if (!isDesktop()) return '/pieces/' + name;
  if (/windows|android/i.test(navigator.userAgent)) return 'http://pieces.localhost/' + name;
  return 'pieces://localhost/' + name;
}

function pieceImg(colour, role) {
  return '<img src="' + escapeHtml(pieceUrl(colour + PIECE_LETTER[role])) + '" alt="" draggable="false">';
}

// ---- icons of the page's own buttons ----

const ICONS = {
  begin: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 3h2v10H3zM13 3v10L6 8z"/></svg>',
  prev: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M11.5 3v10L4.5 8z"/></svg>',
  next: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4.5 3v10l7-5z"/></svg>',
  end: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 3v10l7-5zM11 3h2v10h-2z"/></svg>',
  play: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4.5 2.5v11l9-5.5z"/></svg>',
  pause: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 3h3v10H4zM9 3h3v10H9z"/></svg>',
  flip: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M5 1.5 1.8 5H4v7h2V5h2.2zM11 14.5 14.2 11H12V4h-2v7H7.8z"/></svg>',
};

// ---- links ----

// Inside the window a web link opens in the desktop's browser, never in the
// window itself.
document.addEventListener(
  'click',
  (e) => {
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link || link.target !== '_blank' || !link.href.startsWith('http') || !shellInvoke()) return;
    e.preventDefault();
    invokeCommand('open_url', { url: link.href }).catch(() => {});
  },
  true,
);

// ---- views ----

// Each view registers its operations under its name (home, books, training,
// puzzles, imports); the frame calls them only when the view is there.
const pageViews = {};

function registerView(name, operations) {
  pageViews[name] = operations;
}

function callView(name, operation, ...args) {
  const view = pageViews[name];
  if (view && typeof view[operation] === 'function') return view[operation](...args);
  return undefined;
}

// ---- storage ----

function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch {
    // A page without storage keeps working with its defaults.
  }
}

// ---- dialogs ----

function showOverlay(id) {
  $(id).classList.add('show');
}

function hideOverlay(id) {
  $(id).classList.remove('show');
}

// The page's yes-or-no question in its confirmation dialog: resolves true
// on "Verwijderen", false on "Annuleren" or a click beside the box.
function askConfirm(question) {
  return new Promise((resolve) => {
    const overlay = $('confirmOverlay');
    const done = (yes) => {
      $('confirmYes').removeEventListener('click', onYes);
      $('confirmNo').removeEventListener('click', onNo);
      overlay.removeEventListener('click', onBackground);
      hideOverlay('confirmOverlay');
      resolve(yes);
    };
    const onYes = () => done(true);
    const onNo = () => done(false);
    const onBackground = (e) => {
      if (e.target === overlay) done(false);
    };
    $('confirmText').textContent = question;
    $('confirmYes').addEventListener('click', onYes);
    $('confirmNo').addEventListener('click', onNo);
    overlay.addEventListener('click', onBackground);
    showOverlay('confirmOverlay');
  });
}

let closePromptName = null;

// The one-field dialog: `action` gets the trimmed name and answers null or
// anything but a text to close the dialog, or an error text to show in it.
function promptName(action, title, initial) {
  if (closePromptName) closePromptName(false);
  const field = $('newDbName');
  const ok = $('newDbOk');
  const msg = $('newDbMsg');
  $('newDbTitle').textContent = title || 'Nieuwe database';
  field.value = initial || '';
  msg.textContent = '';
  msg.classList.remove('err');
  showOverlay('newDbOverlay');
  field.focus();
  field.select();

  const submit = async () => {
    const name = field.value.trim();
    if (!name) {
      field.focus();
      return;
    }
    ok.disabled = true;
    let answer;
    try {
      answer = await action(name);
    } catch (e) {
      answer = errorText(e);
    } finally {
      ok.disabled = false;
    }
    if (closePromptName !== close) return; // closed while the action ran
    if (typeof answer === 'string' && answer !== '') {
      msg.textContent = answer;
      msg.classList.add('err');
      field.focus();
    } else {
      close(false);
    }
  };
  const onKey = (e) => {
    if (e.key === 'Enter' && e.target === field) {
      e.preventDefault();
      submit();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close(true);
    }
  };
  const onClose = () => close(true);
  function close(cancelled) {
    ok.removeEventListener('click', submit);
    $('newDbClose').removeEventListener('click', onClose);
    document.removeEventListener('keydown', onKey, true);
    closePromptName = null;
    hideOverlay('newDbOverlay');
    if (cancelled) refreshDbSelect();
  }
  ok.addEventListener('click', submit);
  $('newDbClose').addEventListener('click', onClose);
  document.addEventListener('keydown', onKey, true);
  closePromptName = close;
}
