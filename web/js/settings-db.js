// The Settings page's Database tab: the list of databases with their
// actions (rename, delete, archive or empty the reference database, create),
// opening another database file (desktop), the download of ready-made
// databases, the opening reclassification, building the reference database
// from an outside collection (scan of its download page, file and address
// imports) and imports of the user's own PGN files into a chosen database.
// Long jobs run through the job dialog; names and texts from the program
// only ever reach the page as text.
//
// Other modules call `loadDatabaseList`, `refreshImportTargets`,
// `reloadOnDone` and `formatSize`; the load screen reaches
// `refreshImportTargets`, and the desktop's open-PGN flow `importEnded`,
// through the view `imports`.

import {
  apiGet, apiPost, errorText, httpFetch, invokeCommand, isDesktop, listDatabases, withToken,
} from './api.js';
import {
  $, askConfirm, callView, formatNumber, makeElement, registerView, storageGet, storageSet,
} from './shell.js';
import { hasValue } from './live-eval.js';
import { jobDialog } from './job-dialog.js';
import { settingsTabHooks } from './settings.js';
import { promptName, refreshDbSelect, refreshStats, shownDatabase } from './frame.js';

// The built-in address of the reference collection's download page.
const LUMBRA_DEFAULT_URL = 'https://lumbrasgigabase.com/en/download-in-pgn-format-en/';

// "1.0 GB" from 1073741824 bytes on, below that whole megabytes.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  return Math.round(n / 1048576) + ' MB';
}

function buildSettingsDb() {
  // The reference database's name, until the program names it.
  let mainName = 'marolin';
  // The manifest was asked for before the database was open: ask again once
  // the load screen reports it ready.
  let syncRetry = false;
  // Likewise the database list, which the first request may not have filled.
  let listLoaded = false;

  const errorOf = (r, fallback) => (r && r.data && hasValue(r.data.error) && String(r.data.error) !== '' ? String(r.data.error) : fallback);

  function message(text) {
    alert(text);
  }

  // The shell's file-open dialog (desktop only): the chosen path or null.
  async function chooseFile(options) {
    while (!window.__MAROLIN__) await new Promise((resolve) => setTimeout(resolve, 0));
    const dialog = window.__MAROLIN__.dialog;
    if (!dialog || typeof dialog.open !== 'function') return null;
    const chosen = await dialog.open(options);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    return typeof path === 'string' && path !== '' ? path : null;
  }

  const IMPORT_NEW_VALUE = '__new__';
  const PGN_FILTER = { multiple: false, filters: [{ name: 'PGN / 7z', extensions: ['pgn', 'gz', '7z'] }] };

  const shownInNav = (name) => shownDatabase() === name;

  function refreshLists() {
    loadDatabaseList();
    refreshDbSelect();
    refreshImportTargets();
  }

  // ---- the database list ----

  function actionButton(label, action, name) {
    const b = makeElement('button', 'ghost db-act', label);
    b.type = 'button';
    b.dataset.action = action;
    b.dataset.name = name;
    return b;
  }

  async function loadDatabaseList() {
    const list = await listDatabases();
    if (!list) return;
    const rows = list.databases.map((name) => {
      const isMain = name === list.main;
      const row = makeElement('div', 'db-row');
      const label = makeElement('div', 'db-name');
      label.appendChild(makeElement('b', null, name));
      const tags = (isMain ? ' referentie' : '') + (name === list.active ? ' · actief' : '');
      if (tags) label.appendChild(makeElement('span', 'hint', tags));
      row.appendChild(label);
      const actions = makeElement('div', 'db-actions');
      if (isMain) {
        actions.append(actionButton('📦 archiveren', 'archive-main', name), actionButton('🗑 verwijderen', 'delete-main', name));
      } else {
        // The export is a file download, which a plain browser saves; the
        // desktop window has nowhere to save one.
        if (!isDesktop()) {
          const link = makeElement('a', 'db-export', '⤓ PGN');
          link.href = withToken('/api/export?db=' + encodeURIComponent(name));
          link.download = name + '.pgn';
          actions.appendChild(link);
        }
        actions.append(actionButton('✎ hernoemen', 'rename', name), actionButton('🗑 verwijderen', 'delete', name));
      }
      row.appendChild(actions);
      return row;
    });
    $('dbManage').replaceChildren(...rows);
    listLoaded = true;
  }

  function rename(name) {
    promptName(
      async (to) => {
        if (!to || to === name) return null;
        const r = await apiPost('/api/databases/rename', { name, to });
        if (!r.ok || hasValue(r.data && r.data.error)) return errorOf(r, 'kon niet hernoemen');
        if (shownInNav(name)) {
          location.reload();
          return null;
        }
        refreshLists();
        return null;
      },
      'Hernoem "' + name + '"',
      name,
    );
  }

  async function remove(name) {
    if (!(await askConfirm('Database "' + name + '" definitief verwijderen? Het bestand wordt gewist.'))) return;
    const r = await apiPost('/api/databases/delete', { name });
    if (!r.ok || hasValue(r.data && r.data.error)) {
      message(errorOf(r, 'kon niet verwijderen'));
      return;
    }
    if (shownInNav(name)) location.reload();
    else refreshLists();
  }

  async function archiveMain(name) {
    const question =
      'Referentie-database "' + name + '" archiveren? Het huidige bestand wordt opzij gezet (met datum in de naam) en je krijgt ' +
      'een lege database terug om opnieuw te importeren. Het gearchiveerde bestand blijft op schijf staan.';
    if (!(await askConfirm(question))) return;
    const r = await apiPost('/api/databases/archive-main', {});
    if (!r.ok || hasValue(r.data && r.data.error)) {
      message(errorOf(r, 'kon niet archiveren'));
      return;
    }
    message('Gearchiveerd naar:\n' + String((r.data && r.data.archived) || ''));
    location.reload();
  }

  async function deleteMain(name) {
    const question =
      'Referentie-database "' + name + '" definitief verwijderen? Alle partijen gaan verloren en dit kan niet ongedaan ' +
      'gemaakt worden. Overweeg eerst "archiveren" als je het bestand wilt bewaren.';
    if (!(await askConfirm(question))) return;
    const r = await apiPost('/api/databases/delete-main', {});
    if (!r.ok || hasValue(r.data && r.data.error)) {
      message(errorOf(r, 'kon niet verwijderen'));
      return;
    }
    location.reload();
  }

  // The program makes a new database the active one; creating a database
  // here only adds it to the list, so the database the page shows stays
  // active.
  function create() {
    promptName(async (name) => {
      const before = await listDatabases();
      const r = await apiPost('/api/databases/create', { name });
      if (!r.ok || hasValue(r.data && r.data.error)) return errorOf(r, 'kon niet aanmaken');
      if (before && before.active) await apiPost('/api/databases/select', { name: before.active });
      refreshLists();
      return null;
    });
  }

  $('dbManage').addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button[data-action]') : null;
    if (!button) return;
    const { action, name } = button.dataset;
    if (action === 'rename') rename(name);
    else if (action === 'delete') remove(name);
    else if (action === 'archive-main') archiveMain(name);
    else if (action === 'delete-main') deleteMain(name);
  });
  $('newDbSettingsBtn').addEventListener('click', create);

  // ---- another database file (desktop) ----

  async function openDatabaseFile() {
    const status = $('openDbFileStatus');
    let path;
    try {
      path = await chooseFile({ title: 'Marolin database openen', multiple: false, filters: [{ name: 'Marolin Database', extensions: ['zelk'] }] });
    } catch {
      return;
    }
    if (!path) return;
    status.classList.remove('err');
    status.textContent = 'openen…';
    try {
      await invokeCommand('open_database', { path });
    } catch (e) {
      status.textContent = 'fout: ' + errorText(e);
      status.classList.add('err');
      return;
    }
    status.textContent = 'geladen — pagina wordt herladen…';
    setTimeout(() => location.reload(), 800);
  }

  if (isDesktop()) {
    $('openDbFileRow').hidden = false;
    $('openDbFileBtn').addEventListener('click', openDatabaseFile);
  }

  // ---- download of ready-made databases ----

  const isClosedDatabase = (text) => text === 'db gesloten';

  // A manifest for another schema is the one failure the user can act on
  // (update the program): its own text, not "unreachable".
  function showSyncFailure(text) {
    const info = $('syncInfo');
    info.classList.remove('err');
    if (text.startsWith('schema-versie')) {
      info.textContent = text;
      info.classList.add('err');
      return;
    }
    info.textContent = /404|not found/i.test(text) ? 'nog niets beschikbaar op de server' : 'niet beschikbaar (server onbereikbaar)';
  }

  // A route's answer; its failure throws its text in both settings (in a
  // plain browser a failed route still answers JSON, with an error status).
  async function getOrThrow(url) {
    if (isDesktop()) return apiGet(url);
    const res = await httpFetch(url, { headers: { accept: 'application/json' } });
    let body = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    if (!res.ok) throw new Error(body && hasValue(body.error) ? String(body.error) : 'HTTP ' + res.status);
    return body;
  }

  async function loadSyncInfo() {
    const info = $('syncInfo');
    let answer;
    try {
      answer = await getOrThrow('/api/sync/manifest');
    } catch (e) {
      syncRetry = isClosedDatabase(errorText(e));
      showSyncFailure(errorText(e));
      return;
    }
    if (answer && typeof answer === 'object' && hasValue(answer.error)) {
      const text = String(answer.error);
      syncRetry = isClosedDatabase(text);
      info.textContent = text;
      info.classList.add('err');
      return;
    }
    syncRetry = false;
    info.classList.remove('err');
    const artifacts = answer && typeof answer.artifacts === 'object' && answer.artifacts ? answer.artifacts : {};
    const offer = [
      ['games', 'syncGamesBtn', '⤓ Games-database'],
      ['puzzles', 'syncPuzzlesBtn', '⤓ Puzzels'],
    ];
    let any = false;
    for (const [key, id, label] of offer) {
      const entry = artifacts[key];
      if (!entry || typeof entry !== 'object') continue;
      any = true;
      const button = $(id);
      button.disabled = false;
      button.textContent = label + ' (' + formatSize(entry.compressed_size) + ')';
    }
    const parts = [];
    if (typeof answer.created === 'string' && answer.created) parts.push('bijgewerkt ' + answer.created.slice(0, 10));
    if (!any) parts.push('nog niets beschikbaar op de server');
    info.textContent = parts.join(' · ');
  }

  async function download(artifact, button) {
    const question =
      artifact === 'games'
        ? 'De games-database downloaden en je huidige referentie-database vervangen? Bestaande partijen worden overschreven.'
        : 'De puzzels-database downloaden en je huidige puzzels vervangen?';
    if (!(await askConfirm(question))) return;
    jobDialog.startDatabaseDownload(artifact, { disableBtn: button });
  }

  $('syncGamesBtn').addEventListener('click', () => download('games', $('syncGamesBtn')));
  $('syncPuzzlesBtn').addEventListener('click', () => download('puzzles', $('syncPuzzlesBtn')));

  // ---- reclassification ----

  $('reclassifyBtn').addEventListener('click', () => {
    $('reclassifyMsg').textContent = '';
    jobDialog.startReclassify({
      disableBtn: $('reclassifyBtn'),
      onDone: (result) => {
        const r = result || {};
        $('reclassifyMsg').textContent = formatNumber(Number(r.classified) || 0) + ' van ' + formatNumber(Number(r.total) || 0) + ' partijen herkend.';
      },
    });
  });

  // ---- the reference collection's download page ----

  const BASE_PREFIXES = ['OTB Elite', 'OTB 1950-1969', 'OTB 1900-1949', 'OTB 0001-1899'];

  // The scan's downloads in two groups: the four base periods, in the order
  // above, and the rest in the answer's order.
  function groupDownloads(downloads) {
    const base = [];
    const other = [];
    for (const d of downloads) {
      const rank = BASE_PREFIXES.findIndex((p) => d.label.startsWith(p));
      if (rank >= 0) base.push({ d, rank });
      else other.push(d);
    }
    base.sort((a, b) => a.rank - b.rank); // stable: same prefix keeps its order
    return { base: base.map((x) => x.d), other };
  }

  // Only web addresses become links: the entries come from an outside page.
  const isWebAddress = (url) => /^https?:\/\//i.test(url);

  function downloadRow(entry) {
    const row = makeElement('div', 'lumbra-row');
    row.appendChild(makeElement('span', 'lumbra-label', entry.label));
    if (isWebAddress(entry.url)) {
      const link = makeElement('a', 'lumbra-link', '⬇ Download');
      link.href = entry.url;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      link.title = 'Download via MEGA';
      row.appendChild(link);
    } else {
      row.appendChild(makeElement('span', 'hint', entry.url));
    }
    return row;
  }

  function showDownloads(downloads) {
    const list = $('lumbraList');
    if (downloads.length === 0) {
      list.replaceChildren(makeElement('div', 'hint', 'Geen downloads gevonden op die pagina.'));
      return;
    }
    const { base, other } = groupDownloads(downloads);
    const parts = [];
    if (base.length) {
      const head = makeElement('div', 'lumbra-head', 'Basis');
      head.appendChild(makeElement('span', 'hint', ' aanbevolen om mee te beginnen'));
      parts.push(head, ...base.map(downloadRow));
    }
    if (other.length) parts.push(makeElement('div', 'lumbra-head', 'Overige periodes'), ...other.map(downloadRow));
    list.replaceChildren(...parts);
  }

  async function scanCollection() {
    const url = $('lumbraUrl').value.trim();
    if (!url) {
      message('Vul de Lumbra download-pagina in.');
      return;
    }
    storageSet('mrl_lumbra_url', url);
    const button = $('lumbraScanBtn');
    const label = button.textContent;
    button.disabled = true;
    button.textContent = 'scannen…';
    const list = $('lumbraList');
    list.hidden = false;
    list.replaceChildren(makeElement('div', 'hint', 'bezig met scannen…'));
    try {
      const answer = await apiGet('/api/lumbra/scan?url=' + encodeURIComponent(url));
      if (!answer || typeof answer !== 'object') throw new Error('fout');
      if (hasValue(answer.error)) throw new Error(String(answer.error));
      const downloads = (Array.isArray(answer.downloads) ? answer.downloads : [])
        .filter((d) => d && typeof d === 'object')
        .map((d) => ({ label: String(d.label ?? ''), url: String(d.url ?? '') }));
      showDownloads(downloads);
    } catch (e) {
      list.replaceChildren(makeElement('div', 'err', errorText(e)));
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  }

  $('lumbraScanBtn').addEventListener('click', scanCollection);
  $('lumbraUrl').value = storageGet('mrl_lumbra_url') || LUMBRA_DEFAULT_URL;

  // ---- imports ----

  // After any PGN import that ended (here, or from the desktop's "PGN
  // openen" dialog): the lists learn of a new database, and when the games
  // went into the database the page shows, its counts, game list and
  // explorer show them.
  function importEnded(result, target) {
    refreshImportTargets(true);
    refreshDbSelect();
    loadDatabaseList();
    if (shownInNav(target)) {
      refreshStats();
      callView('home', 'reloadDatabase');
    }
  }

  // Given to the reference and own imports: the lists follow a finished
  // import, and "Open" makes the imported database the one the page shows.
  const reloadOnDone = {
    onDone: importEnded,
    async onOpen(name) {
      const r = await apiPost('/api/databases/select', { name });
      if (!r.ok) return;
      // Remembered, or the selector would switch back after the reload.
      storageSet('mrl_db', name);
      location.reload();
    },
  };

  async function importReferenceFile() {
    const button = $('refFileBtn');
    if (!isDesktop()) {
      $('refFile').click();
      return;
    }
    button.disabled = true;
    let path = null;
    try {
      path = await chooseFile(PGN_FILTER);
    } catch {
      path = null;
    }
    if (!path) {
      button.disabled = false;
      return;
    }
    const ended = jobDialog.waitForJob();
    jobDialog.importPgnFile(path, mainName, mainName, false, false, { ...reloadOnDone });
    await ended;
    button.disabled = false;
  }

  async function uploadReferenceFiles() {
    const input = $('refFile');
    const files = [...input.files];
    input.value = '';
    const target = mainName;
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      const ended = jobDialog.waitForJob();
      await jobDialog.uploadPgnFile(file, target, '?db=' + encodeURIComponent(target), { ...reloadOnDone });
      if (files.length > 1) {
        jobDialog.setJobFile(
          jobDialog.importLine('Bestand ' + (i + 1) + ' van ' + files.length + ': ' + file.name + ' (' + (file.size / 1048576).toFixed(1) + ' MB)', target, 'uploaden'),
        );
      }
      if ((await ended) !== 'done') return;
    }
  }

  $('refFileBtn').addEventListener('click', importReferenceFile);
  $('refFile').addEventListener('change', uploadReferenceFiles);

  $('refUrlBtn').addEventListener('click', () => {
    const url = $('refUrl').value.trim();
    if (!url) {
      message('Plak een directe link naar een .pgn / .pgn.gz bestand.');
      return;
    }
    jobDialog.importPgnUrl(url, mainName, { url, db: mainName }, { ...reloadOnDone });
  });

  // The chosen target: { name, create }, or null after telling the user
  // what is missing.
  function ownTarget() {
    const status = $('importstatus');
    status.textContent = '';
    status.classList.remove('err');
    const value = $('importTarget').value;
    if (value !== IMPORT_NEW_VALUE) return value ? { name: value, create: false } : null;
    const name = $('importNewName').value.trim();
    if (!name) {
      status.textContent = 'Geef een naam voor de nieuwe database.';
      status.classList.add('err');
      return null;
    }
    return { name, create: true };
  }

  async function importOwnFile() {
    const target = ownTarget();
    if (!target) return;
    if (!isDesktop()) {
      const input = $('pgnfile');
      input.dataset.target = target.name;
      input.dataset.create = target.create ? '1' : '';
      input.click();
      return;
    }
    let path = null;
    try {
      path = await chooseFile(PGN_FILTER);
    } catch {
      path = null;
    }
    if (!path) return;
    jobDialog.importPgnFile(path, target.name, target.name, target.create, false, { disableBtn: $('importbtn'), ...reloadOnDone });
  }

  $('importbtn').addEventListener('click', importOwnFile);
  // A closed job dialog lets the same file be chosen again.
  jobDialog.onClose(() => {
    $('pgnfile').value = '';
  });
  $('pgnfile').addEventListener('change', () => {
    const input = $('pgnfile');
    const file = input.files[0];
    if (!file) return;
    const name = input.dataset.target || '';
    const query = '?db=' + encodeURIComponent(name) + (input.dataset.create === '1' ? '&create=1' : '');
    jobDialog.uploadPgnFile(file, name, query, { disableBtn: $('importbtn'), ...reloadOnDone });
  });

  $('importTarget').addEventListener('change', () => {
    $('importNewName').hidden = $('importTarget').value !== IMPORT_NEW_VALUE;
  });

  // After a finished import the choice starts afresh (`afterImport`).
  async function refreshImportTargets(afterImport = false) {
    if (syncRetry) {
      syncRetry = false;
      loadSyncInfo();
    }
    if (!listLoaded) loadDatabaseList();
    const list = await listDatabases();
    if (!list) return;
    mainName = list.main || 'marolin';
    $('mainDbName').textContent = mainName;
    $('mainDbName2').textContent = mainName;
    const select = $('importTarget');
    // A user who chose a new database may be typing its name: a late
    // refresh of the list keeps that choice and its name field.
    const choosingNew = !afterImport && select.value === IMPORT_NEW_VALUE;
    const options = list.databases.map((name) => new Option(name, name, false, name === list.active));
    options.push(new Option('➕ nieuwe database…', IMPORT_NEW_VALUE));
    select.replaceChildren(...options);
    if (choosingNew) select.value = IMPORT_NEW_VALUE;
    else if (list.active && list.databases.includes(list.active)) select.value = list.active;
    $('importNewName').hidden = select.value !== IMPORT_NEW_VALUE;
  }

  // ---- start ----

  loadDatabaseList();
  loadSyncInfo();

  return { loadDatabaseList, refreshImportTargets, reloadOnDone, importEnded, mainName: () => mainName };
}

export let loadDatabaseList;
export let refreshImportTargets;

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  const settingsDb = buildSettingsDb();
  loadDatabaseList = settingsDb.loadDatabaseList;
  refreshImportTargets = settingsDb.refreshImportTargets;
  settingsTabHooks.db = () => {
    loadDatabaseList();
    refreshImportTargets();
  };
  registerView('imports', { refreshImportTargets, loadDatabaseList, importEnded: settingsDb.importEnded });
}
