// The page's frame: switching between the six pages, the statistics in the
// navigation bar, the database selector with its new-database dialog, the
// load screen that covers the page until the database is open, the drag
// handles that size the boards, and the height of Home's side panel.

import { apiGet, apiPost, errorText, httpFetch, invokeCommand, isDesktop, listDatabases } from './api.js';
import {
  $, callView, elem, formatNumber, hideOverlay, showOverlay, storageGet, storageSet,
} from './shell.js';
import { hasValue } from './live-eval.js';

export const NEW_DB_VALUE = '__new__';
const LOAD_POLL_MS = 200;
const SQ_MIN = 38;
const SQ_MAX = 104;
const SQ_DEFAULT = 56;
export const NARROW_PX = 640;

// ---- pages ----

export function switchPage(name) {
  callView('home', 'clearBack');
  for (const tab of document.querySelectorAll('nav .tab')) tab.classList.toggle('on', tab.dataset.page === name);
  for (const page of document.querySelectorAll('main > .page')) page.classList.toggle('on', page.id === 'page-' + name);
  const main = document.querySelector('main');
  main.scrollTop = 0;
  window.scrollTo(0, 0);
  if (name !== 'books') main.classList.remove('reading');
  main.classList.toggle('at-home', name === 'home');
  if (name === 'home') {
    callView('home', 'ensure');
    callView('home', 'refreshSaveTargets');
  }
  callView('books', name === 'books' ? 'show' : 'stopEngine');
  callView('training', name === 'training' ? 'show' : 'stopEngine');
  callView('puzzles', name === 'puzzles' ? 'show' : 'stopEngine');
  if (name === 'settings') callView('training', 'loadDbs');
  if (name === 'admin') callView('admin', 'show');
}

export function showPage(name) {
  for (const tab of document.querySelectorAll('nav .tab')) {
    if (tab.dataset.page === name) {
      tab.click();
      return;
    }
  }
}

// ---- statistics ----

const FACTOR_FORMAT = new Intl.NumberFormat('nl-NL', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export async function refreshStats() {
  let s;
  try {
    s = await apiGet('/api/stats');
  } catch {
    return;
  }
  // In a plain browser a failed route still answers JSON (its error record).
  if (!s || typeof s !== 'object' || !Number.isFinite(Number(s.games))) return;
  $('navstat').replaceChildren(
    elem('b', null, formatNumber(Number(s.games))), ' partijen · ', elem('b', null, formatNumber(Number(s.unique_positions))), ' posities',
  );
  const panel = $('stats3');
  if (!panel) return;
  const cells = [
    [formatNumber(Number(s.games)), 'partijen'],
    [formatNumber(Number(s.unique_positions)), 'unieke posities'],
    [formatNumber(Number(s.occurrences)), 'voorkomens'],
    [FACTOR_FORMAT.format(Number(s.dedup_factor)) + '×', 'dedup-factor'],
  ];
  panel.replaceChildren(...cells.map(([figure, caption]) => elem('div', { class: 'stat' }, elem('b', null, figure), elem('span', null, caption))));
}

// ---- database selector ----

export async function refreshDbSelect() {
  const answer = await listDatabases();
  if (!answer || answer.active === null) return;
  const { databases, active } = answer;
  const wanted = storageGet('mrl_db');
  if (wanted && wanted !== active && databases.includes(wanted)) {
    const r = await apiPost('/api/databases/select', { name: wanted });
    if (r.ok) {
      location.reload();
      return;
    }
  }
  storageSet('mrl_db', active);
  const select = $('dbSelect');
  select.replaceChildren();
  for (const name of databases) {
    if (typeof name !== 'string') continue;
    const option = new Option(name, name, false, name === active);
    select.appendChild(option);
  }
  select.appendChild(new Option('+ nieuwe database…', NEW_DB_VALUE));
  select.value = active;
}

// The database the navigation's selector shows ('' before it is filled).
export function shownDatabase() {
  return $('dbSelect').value;
}

// ---- load screen ----

async function readDbStatus() {
  try {
    let s;
    if (isDesktop()) {
      s = await invokeCommand('db_status', {});
    } else {
      // A failed request is a status not read yet, not an open that failed:
      // only the status itself can report that.
      const res = await httpFetch('/api/db-status', { headers: { accept: 'application/json' } });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      s = await res.json();
    }
    return {
      ready: !!(s && s.ready === true),
      progress: s && typeof s.progress === 'number' ? s.progress : null,
      error: s && hasValue(s.error) ? String(s.error) : null,
    };
  } catch {
    return { ready: false, progress: null, error: null };
  }
}

function showDbProgress(progress) {
  const msg = $('dbLoadMsg');
  const fill = $('dbLoadBarFill');
  $('dbLoadBar').hidden = false;
  if (progress !== null && progress > 0) {
    const n = Math.round(progress * 100);
    msg.textContent =
      'database wordt gerepareerd na onverwacht afsluiten… ' + n + '% — kan enkele minuten duren, niet geforceerd afsluiten';
    fill.classList.remove('indet');
    fill.style.width = n + '%';
  } else {
    msg.textContent =
      progress === 0
        ? 'database wordt gecontroleerd na onverwacht afsluiten… kan enkele minuten duren, niet geforceerd afsluiten'
        : 'database openen…';
    fill.classList.add('indet');
    fill.style.width = '';
  }
}

export async function waitForDatabase() {
  for (;;) {
    const status = await readDbStatus();
    if (status.error !== null) {
      $('dbLoadMsg').textContent = 'database openen mislukt: ' + status.error;
      $('dbLoadScreen').classList.add('failed');
      return;
    }
    if (status.ready) break;
    showDbProgress(status.progress);
    await new Promise((resolve) => setTimeout(resolve, LOAD_POLL_MS));
  }
  $('dbLoadScreen').hidden = true;
  // The start-up benchmark reads when the page became usable.
  performance.mark('marolin:db-ready');
  refreshStats();
  refreshDbSelect();
  callView('imports', 'refreshImportTargets');
  callView('home', 'ensure');
}

// ---- board sizes ----

function clampSquare(size) {
  const heightCap = innerHeight > 210 ? Math.min(SQ_MAX, Math.floor((innerHeight - 210) / 8)) : SQ_MAX;
  const widthCap = Math.floor((innerWidth - 60) / 8);
  return Math.max(SQ_MIN, Math.min(size, heightCap, widthCap));
}

// A drag handle along a board's right edge that sets the board's square size
// (`--sq` on `target`), remembered under `key`.
function setupBoardResizer(wrap, handle, target, key) {
  const apply = (size) => target.style.setProperty('--sq', size + 'px');
  if (innerWidth >= NARROW_PX) {
    const stored = storageGet(key);
    const n = stored !== null && /^\d+$/.test(stored.trim()) ? Number(stored) : NaN;
    apply(clampSquare(n >= SQ_MIN && n <= SQ_MAX ? n : SQ_DEFAULT));
  }
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    const startX = e.clientX;
    const startSize = parseFloat(getComputedStyle(wrap).getPropertyValue('--sq')) || SQ_DEFAULT;
    const limit = clampSquare(SQ_MAX);
    let size = startSize;
    handle.classList.add('active');
    const move = (ev) => {
      size = Math.max(SQ_MIN, Math.min(limit, Math.round(startSize + (ev.clientX - startX) / 8)));
      apply(size);
    };
    const up = () => {
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', up);
      document.removeEventListener('pointercancel', up);
      handle.classList.remove('active');
      storageSet(key, Math.round(size));
    };
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', up);
    document.addEventListener('pointercancel', up);
  });
}

const BOARD_RESIZERS = [
  { wrap: 'homeBoardWrap', handle: 'boardResize', target: null, key: 'mrl_sq' },
  { wrap: 'trBoardWrap', handle: 'trBoardResize', target: 'trBoardCol', key: 'mrl_tr_sq' },
  { wrap: 'bookBoardWrap', handle: 'bookBoardResize', target: 'bookBoardCol', key: 'mrl_book_sq' },
  { wrap: 'pzBoardWrap', handle: 'pzBoardResize', target: 'pzBoardCol', key: 'mrl_pz_sq' },
];

export function setupResizers() {
  for (const r of BOARD_RESIZERS) {
    const wrap = $(r.wrap);
    const handle = $(r.handle);
    if (!wrap || !handle) continue; // that page is not there
    const target = r.target ? $(r.target) || wrap : wrap.parentElement.closest('.col') || wrap;
    setupBoardResizer(wrap, handle, target, r.key);
  }
}

let closePromptName = null;

// The one-field dialog: `action` gets the trimmed name and answers null or
// anything but a text to close the dialog, or an error text to show in it.
export function promptName(action, title, initial) {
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

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  // The navigation and the phone menu.
  for (const tab of document.querySelectorAll('nav .tab')) tab.addEventListener('click', () => switchPage(tab.dataset.page));
  $('mobileMenuBtn').addEventListener('click', () => $('mobileMenu').classList.toggle('open'));
  for (const tab of document.querySelectorAll('#mobileMenu .mob-tab')) {
    tab.addEventListener('click', () => {
      showPage(tab.dataset.page);
      for (const other of document.querySelectorAll('#mobileMenu .mob-tab')) other.classList.toggle('on', other === tab);
      $('mobileMenu').classList.remove('open');
    });
  }
  $('mobAddBook').addEventListener('click', () => {
    $('mobileMenu').classList.remove('open');
    showPage('books');
    setTimeout(() => callView('books', 'addFiles'), 50);
  });

  // The database selector: another database, or a new one.
  $('dbSelect').addEventListener('change', async () => {
    const name = $('dbSelect').value;
    if (name === NEW_DB_VALUE) {
      await refreshDbSelect();
      promptName(async (newName) => {
        const r = await apiPost('/api/databases/create', { name: newName });
        if (!r.ok) return (r.data && r.data.error) || 'kon database niet aanmaken';
        storageSet('mrl_db', newName);
        location.reload();
        return null;
      });
      return;
    }
    const r = await apiPost('/api/databases/select', { name });
    if (!r.ok) {
      refreshDbSelect();
      return;
    }
    storageSet('mrl_db', name);
    location.reload();
  });

  // A stored or deleted game changes the lists and the figures.
  document.addEventListener('mrl:game-saved', () => {
    refreshStats();
    refreshDbSelect();
    callView('imports', 'refreshImportTargets');
  });
  document.addEventListener('mrl:game-deleted', () => refreshStats());
}
