// Opening a PGN file handed over by the desktop (named on the command line,
// or by a second start of the program): the page takes the waiting path
// with take_pending_pgn — once at load and again at every `open-pgn` event —
// and asks whether to view the file's games or import them. Only inside the
// desktop window. A path that arrives while a previous one is still being
// handled is dropped: two dialogs over each other would leave the user
// guessing which file an answer belongs to.

const openPgnFlow = (() => {
  let busy = false;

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

  // A generated modal over the page; `build` fills its box and answers the
  // value the dialog settles with when a button with data-value is pressed.
  function modal(html, onBox) {
    return new Promise((resolve) => {
      const overlay = document.createElement('div');
      overlay.className = 'overlay show';
      overlay.innerHTML = '<div class="modal open-pgn">' + html + '</div>';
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
    return modal(
      '<div class="modal-head"><span class="modal-title">PGN openen</span></div>' +
        '<div class="modal-msg">' + escapeHtml(name) + '</div>' +
        '<div class="modal-actions">' +
        '<button type="button" data-value="">Annuleren</button>' +
        '<button type="button" data-value="view">Bekijken</button>' +
        '<button type="button" class="action" data-value="import">Importeren…</button>' +
        '</div>',
    );
  }

  async function chooseTarget(name, gameCount) {
    let databases = [];
    let active = null;
    try {
      const r = await apiGet('/api/databases');
      if (r && Array.isArray(r.databases)) {
        databases = r.databases.filter((d) => typeof d === 'string');
        active = typeof r.active === 'string' ? r.active : null;
      }
    } catch {
      databases = [];
    }
    const countText =
      typeof gameCount === 'number' ? gameCount + ' ' + (gameCount === 1 ? 'partij' : 'partijen') + ' → ' : '';
    const options =
      databases
        .map((d) => '<option value="' + escapeHtml(d) + '"' + (d === active ? ' selected' : '') + '>' + escapeHtml(d) + '</option>')
        .join('') +
      '<option value="' + NEW_DB_VALUE + '"' + (databases.length === 0 ? ' selected' : '') + '>➕ nieuwe database…</option>';
    const html =
      '<div class="modal-head"><span class="modal-title">Importeren in database</span></div>' +
      '<div class="modal-msg">' + escapeHtml(countText + name) + '</div>' +
      '<select id="pgnDbTarget">' + options + '</select>' +
      '<input id="pgnDbNewName" type="text" placeholder="naam nieuwe database" autocomplete="off" spellcheck="false" value="' +
      escapeHtml(suggestedName(name)) + '">' +
      '<div class="modal-actions">' +
      '<button type="button" data-value="">Annuleren</button>' +
      '<button type="button" class="action" data-value="go">Importeer</button>' +
      '</div>';
    const pending = modal(html, (box) => {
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
    if (!isDesktop()) return;
    // The shell's API can appear a moment after the script starts.
    while (!window.__MAROLIN__) await new Promise((resolve) => setTimeout(resolve, 0));
    if (!window.__MAROLIN__.event) return;
    try {
      await listen('open-pgn', () => take());
    } catch {
      return;
    }
    take();
  }

  return { install, suggestedName, isBusy: () => busy };
})();

openPgnFlow.install();
