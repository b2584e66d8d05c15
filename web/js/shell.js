// The page's common ground: constants and the helpers that every view
// shares (text, pieces, icons, links, the view registry, storage, dialogs).
// The transport to the program is api.js.

import { invokeCommand, isDesktop, shellInvoke } from './api.js';

export const FILES = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'];
export const START_FEN = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
export const PIECE_LETTER = { p: 'P', n: 'N', b: 'B', r: 'R', q: 'Q', k: 'K' };

export function $(id) {
  return document.getElementById(id);
}

// ---- text ----

// A new element with an optional class and text (always as text).
export function makeElement(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The one way data enters markup: an element with plain attributes and
// children, where every string child becomes a text node and every attribute
// value is set as a value, never parsed. `attrs` may hold `class`, `dataset`
// (an object) and `style` (custom properties and the like, set one by one);
// null, undefined and false leave an attribute out, true sets it empty.
// Handlers go through addEventListener, so an `on…` attribute is refused.
export function elem(tag, attrs, ...children) {
  return fill(document.createElement(tag), attrs, children);
}

// The same for a drawing: an element in the SVG namespace.
export function svgElem(tag, attrs, ...children) {
  return fill(document.createElementNS('http://www.w3.org/2000/svg', tag), attrs, children);
}

function fill(e, attrs, children) {
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (/^on/i.test(name)) throw new Error('elem: no handler attributes (' + name + ')');
    if (name === 'dataset') for (const [k, v] of Object.entries(value)) e.dataset[k] = String(v);
    else if (name === 'style') for (const [k, v] of Object.entries(value)) e.style.setProperty(k, String(v));
    else e.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    e.append(child instanceof Node ? child : String(child));
  }
  return e;
}

const NUMBER_FORMAT = new Intl.NumberFormat('nl-NL');

export function formatNumber(value) {
  return NUMBER_FORMAT.format(value);
}

// ---- a game view shown in part ----

// The program bounds what one game view carries at once; a view it cut
// holds `cut`: per kind what the game holds and what the view shows, and
// `reader` true when the game itself is shorter than the PGN text it was
// read from (the program's PGN reader cut it at one of its bounds).
const CUT_KINDS = [
  ['moves', 'zetten'],
  ['variations', 'varianten'],
  ['comments', 'commentaren'],
  ['nags', "NAG's"],
  ['header', 'kopvelden'],
];

const READER_CUT = 'door de lezer ingekort';
// A game of a PGN file listed by its header only: the preview of the file
// shows the moves of its first games, up to what it may carry at once.
export const MOVES_LEFT_OUT = 'zetten niet getoond';
const MOVES_LEFT_OUT_NOTICE = MOVES_LEFT_OUT + ': het voorbeeld van dit bestand is vol; importeer het om ze te zien';

// The cut of a game view, or null when the view shows the whole game.
export function viewCut(view) {
  const cut = view && view.cut;
  return cut && typeof cut === 'object' && !Array.isArray(cut) ? cut : null;
}

// The cut of a view listed without its moves (`movesLeftOut`, the page's
// own mark): the view's cut, if any, and the mark.
export function withoutMoves(view) {
  return { ...view, cut: { ...viewCut(view), movesLeftOut: true } };
}

// What a cut view leaves out, for the user: "5.000 van 6.000 varianten",
// the kinds it cut joined with ", " (empty when it names none).
export function cutCounts(cut) {
  const parts = [];
  for (const [key, noun] of CUT_KINDS) {
    const kind = cut && cut[key];
    const held = Number(kind && kind.held);
    const shown = Number(kind && kind.shown);
    if (Number.isFinite(held) && Number.isFinite(shown) && shown < held) {
      parts.push(formatNumber(shown) + ' van ' + formatNumber(held) + ' ' + noun);
    }
  }
  return parts.join(', ');
}

// What the reader and the view left out, for a note in parentheses:
// "door de lezer ingekort; 5.000 van 6.000 varianten" (empty when the cut
// names nothing).
export function cutSummary(cut) {
  const counts = cutCounts(cut);
  return [cut && cut.reader === true ? READER_CUT : '', counts].filter((x) => x).join('; ');
}

// The line shown with a cut view: "ingekort weergegeven: 5.000 van 6.000
// varianten", after "door de lezer ingekort" when the reader cut the game,
// or the note that its moves are not shown; null for a view that shows the
// whole game.
export function cutNotice(cut) {
  if (!cut) return null;
  const parts = [];
  if (cut.movesLeftOut === true) parts.push(MOVES_LEFT_OUT_NOTICE);
  if (cut.reader === true) parts.push(READER_CUT);
  const counts = cutCounts(cut);
  if (counts || !parts.length) parts.push('ingekort weergegeven' + (counts ? ': ' + counts : ''));
  return parts.join(' · ');
}

// Shows `cut`'s line in `el`, or hides `el` for a whole view.
export function showCutNotice(el, cut) {
  const text = cutNotice(cut);
  el.textContent = text || '';
  el.hidden = text === null;
}

// ---- pieces ----

export function pieceUrl(name) {
  if (!isDesktop()) return '/pieces/' + name;
  if (/windows|android/i.test(navigator.userAgent)) return 'http://pieces.localhost/' + name;
  return 'pieces://localhost/' + name;
}

export function pieceImage(colour, role) {
  return elem('img', { src: pieceUrl(colour + PIECE_LETTER[role]), alt: '', draggable: 'false' });
}

// ---- icons of the page's own buttons ----

export const ICONS = {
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

export function registerView(name, operations) {
  pageViews[name] = operations;
}

export function callView(name, operation, ...args) {
  const view = pageViews[name];
  if (view && typeof view[operation] === 'function') return view[operation](...args);
  return undefined;
}

// ---- storage ----

export function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch {
    // A page without storage keeps working with its defaults.
  }
}

// ---- dialogs ----

export function showOverlay(id) {
  $(id).classList.add('show');
}

export function hideOverlay(id) {
  $(id).classList.remove('show');
}

// The page's yes-or-no question in its confirmation dialog: resolves true
// on "Verwijderen", false on "Annuleren" or a click beside the box.
export function askConfirm(question) {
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
