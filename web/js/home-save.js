// The Home page's dialogs that write to a database: saving the game on the
// board (as PGN through the import job, optionally replacing the stored game
// it came from), copying the FEN and downloading the PGN, editing a stored
// game's header, and deleting a stored game after a confirmation.
//
// A game the program showed in part (a cut view, or a game of a PGN file
// that its reader cut) holds only what was shown: it never replaces the
// stored game, and a save or a download of it says that it holds the shown
// part only.

import { apiGet, apiPost, errorText, httpFetch, invokeCommand, isDesktop, listDatabases, listenInWindow } from './api.js';
import { $, askConfirm, callView, cutSummary, elem, hideOverlay, showOverlay } from './shell.js';
import { homeGame } from './analysis.js';
import { NEW_DB_VALUE } from './frame.js';

const HOME_SAVE_POLL_MS = 300;
const HOME_SAVE_RETRY_MS = 400;
const HOME_SAVE_NOTE_MS = 2500;
const SET_UP_REFUSED = 'een partij vanuit een opgezette stelling kan niet in een database worden bewaard; download hem als PGN';

// "(5.000 van 6.000 varianten)", "(door de lezer ingekort)", or nothing
// when the cut names nothing.
function cutPart(cut) {
  const summary = cutSummary(cut);
  return summary ? ' (' + summary + ')' : '';
}

function replaceCutRefused(cut) {
  return 'deze partij is ingekort weergegeven' + cutPart(cut) + ': vervangen zou wissen wat niet getoond wordt; sla hem op als nieuwe partij';
}

const savedCutNote = (cut) => 'Let op: alleen het getoonde deel' + cutPart(cut) + ' is bewaard.';
const downloadedCutNote = (cut) => 'Let op: alleen het getoonde deel' + cutPart(cut) + ' staat in het bestand.';

export let saveDialog;

function buildSaveDialog() {
  let noteTimer = null;

  // `warning`, when given, follows the text in the error style: what a
  // save or a download of a cut view leaves out.
  function status(text, cls, warning) {
    clearTimeout(noteTimer);
    const el = $('saveStatus');
    el.textContent = text;
    if (warning) el.append(' ', elem('span', { class: 'err cut-note' }, warning));
    el.className = 'modal-msg' + (cls ? ' ' + cls : '');
  }

  // A short note that goes away by itself unless something replaces it.
  function note(text) {
    status(text);
    noteTimer = setTimeout(() => status(''), HOME_SAVE_NOTE_MS);
  }

  // The header the export writes: the names and event of the dialog over
  // the rest of the header of the game the tree came from, so a save or a
  // download keeps its result, date, ratings and the like.
  function header() {
    return {
      ...homeGame.gameTags(),
      event: $('saveEvent').value.trim(),
      white: $('saveWhite').value.trim(),
      black: $('saveBlack').value.trim(),
    };
  }

  homeGame.on('saveFields', ({ white, black, event }) => {
    $('saveWhite').value = white;
    $('saveBlack').value = black;
    $('saveEvent').value = event;
  });
  homeGame.on('stored', (on) => {
    $('gameEdit').hidden = !on;
    $('gameDel').hidden = !on;
  });

  async function refreshTargets() {
    const answer = await listDatabases();
    if (!answer) return;
    const select = $('saveTarget');
    const chosen = select.value;
    select.replaceChildren();
    for (const name of answer.databases) {
      if (typeof name === 'string') select.appendChild(new Option(name, name, false, name === answer.active));
    }
    select.appendChild(new Option('➕ nieuwe…', NEW_DB_VALUE));
    if (chosen === NEW_DB_VALUE) select.value = NEW_DB_VALUE;
    $('saveNewName').hidden = select.value !== NEW_DB_VALUE;
  }

  $('saveTarget').addEventListener('change', () => {
    $('saveNewName').hidden = $('saveTarget').value !== NEW_DB_VALUE;
    if ($('saveTarget').value === NEW_DB_VALUE) $('saveNewName').focus();
  });

  function open() {
    status('');
    $('overwriteRow').hidden = !homeGame.stored();
    $('overwrite').checked = false;
    showOverlay('saveOverlay');
    refreshTargets();
  }

  function close() {
    hideOverlay('saveOverlay');
  }

  // Starts the import of `pgn` into `name`; resolves to the database the
  // program writes, or rejects with the error text.
  async function startImport(pgn, name, create) {
    if (isDesktop()) {
      const answer = await invokeCommand('import_pgn', { pgn, db: name, create });
      return (answer && typeof answer.target === 'string' && answer.target) || name;
    }
    let res;
    let answer = null;
    try {
      res = await httpFetch('/api/import?db=' + encodeURIComponent(name) + (create ? '&create=1' : ''), {
        method: 'POST',
        headers: { 'content-type': 'application/x-chess-pgn' },
        body: pgn,
      });
      answer = await res.json();
    } catch (e) {
      throw res && !res.ok ? 'onbekend' : errorText(e);
    }
    if (!res.ok) throw (answer && answer.error) || 'onbekend';
    return (answer && typeof answer.target === 'string' && answer.target) || name;
  }

  // Follows the import job until it ends; resolves to its progress record,
  // or rejects with the job's error.
  async function followImport() {
    for (;;) {
      let p;
      try {
        p = await apiGet('/api/import/progress');
      } catch {
        await new Promise((r) => setTimeout(r, HOME_SAVE_RETRY_MS));
        continue;
      }
      if (p && p.error !== null && p.error !== undefined && p.error !== '') throw String(p.error);
      if (p && p.done === true) return p;
      await new Promise((r) => setTimeout(r, HOME_SAVE_POLL_MS));
    }
  }

  let saving = false;

  async function save() {
    if (saving) return;
    const root = homeGame.root();
    if (!root.children.length) {
      status('Geen zetten om op te slaan.', 'err');
      return;
    }
    // A database replays every game from the start position: a game set up
    // elsewhere would arrive without its moves.
    if (homeGame.fromSetUp()) {
      status(SET_UP_REFUSED, 'err');
      return;
    }
    // The game to replace is the one open now, whatever is open when the
    // import ends.
    const replace = $('overwrite').checked ? homeGame.stored() : null;
    // A cut view would take the stored game's place with only the part it
    // shows: refused before anything is imported or deleted.
    const cut = homeGame.cut();
    if (replace && cut) {
      status(replaceCutRefused(cut), 'err');
      return;
    }
    const chosen = $('saveTarget').value;
    const create = chosen === NEW_DB_VALUE;
    const name = create ? $('saveNewName').value.trim() : chosen;
    if (!name) {
      status('Kies of benoem een database.', 'err');
      return;
    }
    const pgn = homeGame.exportPgn(header());
    const warning = cut ? savedCutNote(cut) : null;
    saving = true;
    status('opslaan…');
    try {
      let target;
      let progress;
      try {
        target = await startImport(pgn, name, create);
        progress = await followImport();
      } catch (e) {
        status('fout: ' + errorText(e), 'err');
        return;
      }
      const r = progress.result || {};
      const games = Number(r.games) || 0;
      // An import that was cancelled or stored nothing saved nothing: the
      // game it should replace stays, and so do the unsaved changes.
      if (r.cancelled === true || games < 1) {
        status('fout: niets opgeslagen' + (r.cancelled === true ? ' (afgebroken)' : ''), 'err');
        return;
      }
      // A game stored without all of its moves is no save of this tree: the
      // changes stay unsaved and the game it should replace stays.
      const truncated = Number(r.truncated_games) || 0;
      if (truncated) {
        status('Ingekort opgeslagen in “' + target + '”: niet alle zetten konden worden bewaard.' + (replace ? ' De oorspronkelijke partij blijft.' : ''), 'err', warning);
      } else {
        status('Opgeslagen in “' + target + '”.', 'done', warning);
        homeGame.markClean();
      }
      if (replace && !truncated) {
        const held = homeGame.stored();
        if (held && held.id === replace.id) homeGame.forgetStored();
        await apiPost('/api/game/' + replace.id + '/delete', {});
        callView('home', 'reloadGames');
      }
      document.dispatchEvent(new Event('mrl:game-saved'));
      refreshIfShown();
      callView('home', 'reloadGames');
    } finally {
      saving = false;
    }
  }

  async function copyFen() {
    const fen = homeGame.current().fen;
    try {
      if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('geen klembord');
      await navigator.clipboard.writeText(fen);
      note('FEN gekopieerd.');
    } catch {
      note(fen);
    }
  }

  // The cut of the view whose download the window is writing now.
  let downloadCut = null;

  function downloadPgn() {
    if (!homeGame.root().children.length) {
      note('Geen zetten om te exporteren.');
      return;
    }
    downloadCut = homeGame.cut();
    const blob = new Blob([homeGame.exportPgn(header())], { type: 'application/x-chess-pgn' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = 'partij.pgn';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
    // The window writes the file itself and says how that went with its
    // "download" event (downloaded below); until then nothing is claimed.
    if (isDesktop()) status('');
    else downloadedNote('PGN gedownload.');
  }

  // A download of a cut view says so, and that stays until replaced.
  function downloadedNote(text) {
    if (downloadCut) status(text, null, downloadedCutNote(downloadCut));
    else note(text);
  }

  function downloaded(outcome) {
    if (outcome && typeof outcome.path === 'string') downloadedNote('PGN gedownload: ' + outcome.path);
    else status('fout: ' + (outcome && typeof outcome.error === 'string' ? outcome.error : 'onbekend'), 'err');
  }


  $('btnSave').addEventListener('click', open);
  $('saveClose').addEventListener('click', close);
  $('saveOverlay').addEventListener('click', (e) => {
    if (e.target === $('saveOverlay')) close();
  });
  $('saveGame').addEventListener('click', save);
  $('hCopyFen').addEventListener('click', copyFen);
  $('hExportPgn').addEventListener('click', downloadPgn);
  // Without the event the window's downloads go unreported, as before.
  listenInWindow('download', (e) => downloaded(e && e.payload)).catch(() => {});

  // Every opening reloads the list, so a closed dialog needs no request:
  // only an open one is brought up to date.
  function refreshIfShown() {
    if ($('saveOverlay').classList.contains('show')) return refreshTargets();
    return undefined;
  }

  return { open, save, refreshTargets: refreshIfShown };
}

// ---- the header editor ----

function setUpHeaderEditor() {
  const FIELDS = ['white', 'black', 'event', 'eco', 'date'];
  const id = (f) => 'ed' + f[0].toUpperCase() + f.slice(1);

  function open() {
    const game = homeGame.stored();
    if (!game) return;
    const m = game.meta || {};
    for (const f of FIELDS) $(id(f)).value = m[f] || '';
    $('edWelo').value = Number(m.welo) > 0 ? String(m.welo) : '';
    $('edBelo').value = Number(m.belo) > 0 ? String(m.belo) : '';
    const result = ['1-0', '1/2-1/2', '0-1'].includes(m.result) ? m.result : '*';
    $('edResult').value = result;
    $('editStatus').textContent = '';
    showOverlay('editOverlay');
  }

  const close = () => hideOverlay('editOverlay');

  function rating(text) {
    const n = Number(String(text).trim());
    return Number.isInteger(n) && n > 0 ? n : 0;
  }

  async function save() {
    const game = homeGame.stored();
    if (!game) return;
    const body = {};
    for (const f of FIELDS) body[f] = $(id(f)).value.trim();
    body.result = $('edResult').value || '*';
    body.welo = rating($('edWelo').value);
    body.belo = rating($('edBelo').value);
    const r = await apiPost('/api/game/' + game.id + '/meta', body);
    if (!r.ok) {
      const status = $('editStatus');
      status.textContent = 'fout: ' + ((r.data && r.data.error) || 'onbekend');
      status.className = 'modal-msg err';
      return;
    }
    close();
    await homeGame.openStored(game.id);
    callView('home', 'reloadGames');
  }

  $('gameEdit').addEventListener('click', open);
  $('editSave').addEventListener('click', save);
  $('editClose').addEventListener('click', close);
  $('editOverlay').addEventListener('click', (e) => {
    if (e.target === $('editOverlay')) close();
  });
}

// ---- deleting ----

function setUpDeleting() {

  $('gameDel').addEventListener('click', async () => {
    const game = homeGame.stored();
    if (!game || !(await askConfirm('Deze partij definitief uit de database verwijderen?'))) return;
    const r = await apiPost('/api/game/' + game.id + '/delete', {});
    if (!r.ok || (r.data && r.data.deleted === false)) {
      alert((r.data && r.data.error) || 'kon niet verwijderen');
      return;
    }
    const held = homeGame.stored();
    if (held && held.id === game.id) homeGame.freePlay();
    callView('home', 'reloadGames');
    document.dispatchEvent(new Event('mrl:game-deleted'));
  });
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  saveDialog = buildSaveDialog();
  setUpHeaderEditor();
  setUpDeleting();
  // Home's first set-up fills the save dialog's targets too.
  homeGame.on('ensure', () => saveDialog.refreshTargets());
}
