// Opening a PGN file handed over by the desktop (named on the command line,
// or by a second start of the program): the page takes the waiting path
// with take_pending_pgn — once at load and again at every `open-pgn` event —
// and asks whether to view the file's games or import them. Only inside the
// desktop window. A path that arrives while a previous one is still being
// handled is dropped: two dialogs over each other would leave the user
// guessing which file an answer belongs to.

import { apiPost, errorText, invokeCommand, listDatabases, listenInWindow } from './api.js';
import { $, callView, elem, storageSet } from './shell.js';
import { jobDialog } from './job-dialog.js';
import { NEW_DB_VALUE, showPage } from './frame.js';

export let openPgnFlow;

function buildOpenPgnFlow() {
  let busy = false;
  let stopListening = null;

  function fileName(path) {
    const text = String(path || '');
    return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1) || 'PGN';
  }

  // The new database's suggested name: the file name without ".gz" and then
  // without ".pgn" (any letter case).
  function suggestedName(name) {
    let s = String(name || '');
    if (/\.gz$/i.test(s)) s = s.slice(0, -3);
    if (/\.pgn$/i.test(s)) s = s.slice(0, -4);
    return s || 'partijen';
  }

  function message(text) {
    alert(text);
  }

  const head = (title) => elem('div', { class: 'modal-head' }, elem('span', { class: 'modal-title' }, title));
  const note = (text) => elem('div', { class: 'modal-msg' }, text);
  const button = (value, text, cls) => elem('button', { type: 'button', class: cls, dataset: { value } }, text);

  // A generated modal over the page with `content` in its box; `onBox`
  // answers the value the dialog settles with when a button with data-value
  // is pressed (undefined keeps it open).
  function modal(content, onBox) {
    return new Promise((resolve) => {
      const overlay = document.createElement('div');
      overlay.className = 'overlay show';
      overlay.append(elem('div', { class: 'modal open-pgn' }, content));
      const finish = (value) => {
        overlay.remove();
        resolve(value);
      };
      overlay.addEventListener('click', (e) => {
        if (e.target === overlay) finish(null);
      });
      for (const btn of overlay.querySelectorAll('button[data-value]')) {
        btn.addEventListener('click', () => {
          const v = btn.dataset.value;
          if (v === '') return finish(null);
          const settled = onBox ? onBox(overlay, v) : v;
          if (settled !== undefined) finish(settled);
        });
      }
      document.body.appendChild(overlay);
    });
  }

  async function chooseAction(name) {
    return modal([
      head('PGN openen'),
      note(name),
      elem('div', { class: 'modal-actions' }, button('', 'Annuleren'), button('view', 'Bekijken'), button('import', 'Importeren…', 'action')),
    ]);
  }

  async function chooseTarget(name, gameCount) {
    const list = await listDatabases();
    const databases = list ? list.databases : [];
    const active = list ? list.active : null;
    const countText =
      typeof gameCount === 'number' ? gameCount + ' ' + (gameCount === 1 ? 'partij' : 'partijen') + ' → ' : '';
    const options = [
      ...databases.map((d) => elem('option', { value: d, selected: d === active }, d)),
      elem('option', { value: NEW_DB_VALUE, selected: databases.length === 0 }, '➕ nieuwe database…'),
    ];
    const content = [
      head('Importeren in database'),
      note(countText + name),
      elem('select', { id: 'pgnDbTarget' }, options),
      elem('input', {
        id: 'pgnDbNewName', type: 'text', placeholder: 'naam nieuwe database', autocomplete: 'off', spellcheck: 'false', value: suggestedName(name),
      }),
      elem('div', { class: 'modal-actions' }, button('', 'Annuleren'), button('go', 'Importeer', 'action')),
    ];
    const pending = modal(content, (box) => {
      const select = box.querySelector('#pgnDbTarget');
      const field = box.querySelector('#pgnDbNewName');
      if (select.value !== NEW_DB_VALUE) return { db: select.value, create: false };
      const typed = field.value.trim();
      if (!typed) {
        field.focus();
        return undefined; // stays open
      }
      return { db: typed, create: true };
    });
    const select = $('pgnDbTarget');
    const field = $('pgnDbNewName');
    const sync = () => {
      field.hidden = select.value !== NEW_DB_VALUE;
    };
    select.addEventListener('change', sync);
    sync();
    return pending;
  }

  async function startImport(path, name, gameCount) {
    const target = await chooseTarget(name, gameCount);
    if (!target) return;
    const openTarget = async (db) => {
      const r = await apiPost('/api/databases/select', { name: db });
      if (r.ok) {
        storageSet('mrl_db', db);
        location.reload();
      }
    };
    // The page follows the import as it does one started from the settings.
    const onDone = (result, imported) => callView('imports', 'importEnded', result, imported);
    await jobDialog.importPgnFile(path, target.db, target.db, target.create, false, { onDone, onOpen: openTarget });
  }

  async function view(path, name) {
    let preview;
    try {
      preview = await invokeCommand('preview_pgn_file', { path });
    } catch (e) {
      message('Kon PGN niet lezen: ' + errorText(e));
      return;
    }
    if (!preview || !Array.isArray(preview.games) || preview.games.length === 0) {
      message('Geen partijen in dit bestand.');
      return;
    }
    showPage('home');
    // The import offered beside the loose games runs a flow of its own.
    const importAction = () => {
      if (busy) return;
      busy = true;
      startImport(path, name, Number(preview.total)).finally(() => {
        busy = false;
      });
    };
    callView('home', 'showLoosePgn', preview, name, importAction);
  }

  async function open(path) {
    if (busy) return;
    busy = true;
    try {
      const name = fileName(path);
      const action = await chooseAction(name);
      if (action === 'view') await view(path, name);
      else if (action === 'import') await startImport(path, name, undefined);
    } finally {
      busy = false;
    }
  }

  async function take() {
    let path;
    try {
      path = await invokeCommand('take_pending_pgn', {});
    } catch {
      return;
    }
    if (typeof path === 'string' && path) open(path);
  }

  async function install() {
    try {
      stopListening = await listenInWindow('open-pgn', () => take());
    } catch {
      return;
    }
    if (stopListening) take();
  }

  // Stops taking handed-over files (a debugging aid: the paths then stay
  // waiting for whoever takes them); install() starts again.
  function uninstall() {
    if (stopListening) stopListening();
    stopListening = null;
  }

  return { install, uninstall, suggestedName, isBusy: () => busy };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  openPgnFlow = buildOpenPgnFlow();
  openPgnFlow.install();
}
