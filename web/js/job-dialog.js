// The job dialog: one modal dialog (importOverlay) that follows every long
// job the page starts — PGN imports from a file, an upload or an address,
// the sacrifice scan and evaluation, the opening reclassification and the
// database download — by polling the job's progress route until it is
// done. Jobs that may run on in the background can be sent to a small chip
// (jobChip) instead; a scan, evaluation or reclassification still running
// when the page loads is picked up again in that chip.
//
// Only one job is shown at a time. Every start takes a new generation, and
// a poller or a start of an earlier generation stops at its next step
// without touching the dialog: a slow answer of a job that failed a moment
// ago can never write into the dialog of the job started after it.
//
// The line under the title says what the job works on. While it runs it may
// say what happens ("… — importeren…"); a job that has ended, failed or
// was stopped shows the line without that ({ running, ended }).

import { apiGet, apiPost, errorText, httpFetch, invokeCommand, isDesktop } from './api.js';
import { $, elem, formatNumber, hideOverlay, showOverlay } from './shell.js';
import { hasValue } from './live-eval.js';

const JOB_CHIP_LINGER_MS = 4000;
const JOB_RELOAD_MS = 1200;

export let jobDialog;

function buildJobDialog() {
  const state = {
    generation: 0,
    target: '',
    onDone: null,
    onOpen: null,
    disableBtn: null,
    cancelUrl: '/api/import/cancel',
    backgroundable: false,
    inBackground: false,
    waiter: null,
    // The description line once the job is over, and whether it is.
    endedDescription: '',
    ended: false,
  };

  const count = (v) => formatNumber(Number(v) || 0);

  function percent(done, total) {
    const d = Number(done) || 0;
    const t = Number(total) || 0;
    if (t <= 0) return 0;
    return Math.min(100, Math.round((d * 100) / t));
  }

  function formatMegabytes(bytes) {
    return ((Number(bytes) || 0) / 1048576).toFixed(1) + ' MB';
  }

  function lastPart(path) {
    const text = String(path || '');
    return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
  }

  const current = (generation) => generation === state.generation;
  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function setBar(pct) {
    $('importBar').style.width = pct + '%';
  }

  // ---- chip ----

  function syncJobChip() {
    $('jobChipTitle').textContent = $('importTitle').textContent;
    $('jobChipPct').textContent = $('importPct').textContent;
    $('jobChipBar').style.width = $('importBar').style.width;
  }

  function leaveBackground() {
    state.inBackground = false;
    $('jobChip').classList.remove('show', 'done');
  }

  function sendJobToBackground() {
    state.inBackground = true;
    hideOverlay('importOverlay');
    $('jobChip').classList.remove('done');
    $('jobChip').classList.add('show');
    syncJobChip();
  }

  function showJobDialogAgain() {
    state.inBackground = false;
    $('jobChip').classList.remove('show');
    showOverlay('importOverlay');
  }

  function finishJobChip(title, generation) {
    const chip = $('jobChip');
    $('jobChipTitle').textContent = title;
    $('jobChipBar').style.width = '100%';
    $('jobChipPct').textContent = '';
    chip.classList.add('done');
    setTimeout(() => {
      if (current(generation)) chip.classList.remove('show', 'done');
    }, JOB_CHIP_LINGER_MS);
  }

  // ---- opening, failing, ending ----

  // Shows a description: a text, or { running, ended } for one that says
  // what happens while the job runs.
  function describe(description) {
    const d = description && typeof description === 'object' ? description : { running: description, ended: description };
    const running = String(d.running ?? '');
    state.endedDescription = String(d.ended ?? running);
    $('importFile').textContent = state.ended ? state.endedDescription : running;
  }

  function markEnded() {
    state.ended = true;
    $('importFile').textContent = state.endedDescription;
  }

  function settle(result) {
    const resolve = state.waiter;
    state.waiter = null;
    if (resolve) resolve(result);
  }

  // Returns the generation of the job now shown.
  function openJobDialog(target, description, options) {
    const o = options || {};
    state.generation += 1;
    state.target = target;
    state.onDone = o.onDone || null;
    state.onOpen = o.onOpen || null;
    state.disableBtn = o.disableBtn || null;
    state.cancelUrl = o.cancelUrl || '/api/import/cancel';
    if (state.disableBtn) state.disableBtn.disabled = true;
    $('importTitle').textContent = o.title || 'PGN importeren';
    state.ended = false;
    describe(description);
    setBar(0);
    $('importPct').textContent = 'bezig…';
    $('importDone').replaceChildren();
    $('importClose').hidden = true;
    const cancel = $('importCancel');
    cancel.hidden = false;
    cancel.disabled = false;
    cancel.textContent = 'Annuleren';
    state.backgroundable = !!o.backgroundable;
    leaveBackground();
    $('importBackground').hidden = !state.backgroundable;
    showOverlay('importOverlay');
    return state.generation;
  }

  function failJob(message, generation = state.generation) {
    if (!current(generation)) return;
    if (state.inBackground) showJobDialogAgain();
    markEnded();
    $('importBackground').hidden = true;
    $('importCancel').hidden = true;
    $('importPct').replaceChildren(elem('span', { class: 'err' }, message));
    $('importClose').hidden = false;
    if (state.disableBtn) state.disableBtn.disabled = false;
    settle('fail');
  }

  // True when the start's answer lets the job be followed.
  function checkJobStart(answer, generation = state.generation) {
    if (!current(generation)) return false;
    if (!answer || typeof answer !== 'object' || hasValue(answer.error)) {
      failJob(answer && hasValue(answer.error) ? String(answer.error) : 'fout', generation);
      return false;
    }
    if (typeof answer.target === 'string') state.target = answer.target;
    return true;
  }

  // `done` is what the dialog shows under the bar at the end: text and
  // elements (an array of them, or one).
  function endJob(generation, { text, done, chipTitle, result, keepBackgroundButton, waitResult, onDoneArgs }) {
    if (!current(generation)) return;
    markEnded();
    setBar(100);
    $('importPct').textContent = text;
    $('importDone').replaceChildren(...[done].flat().filter((x) => x !== null && x !== undefined));
    $('importCancel').hidden = true;
    if (!keepBackgroundButton) $('importBackground').hidden = true;
    $('importClose').hidden = false;
    if (state.disableBtn) state.disableBtn.disabled = false;
    if (state.inBackground && chipTitle) finishJobChip(chipTitle, generation);
    if (state.onDone) {
      try {
        state.onDone(...(onDoneArgs || [result]));
      } catch {
        // A page's follow-up must not keep the dialog from ending.
      }
    }
    settle(waitResult);
  }

  const mark = (word) => elem('span', { class: 'done' }, word);

  // ---- pollers ----

  // The shared loop: `step` turns one progress answer into the bar and the
  // text, and answers the delay before the next poll, or null at the end.
  async function poll(generation, route, step, retryMs, copyToChip) {
    for (;;) {
      if (!current(generation)) return;
      let p;
      try {
        p = await apiGet(route);
      } catch {
        await delay(retryMs);
        continue;
      }
      if (!current(generation)) return;
      if (p && hasValue(p.error)) {
        failJob(String(p.error), generation);
        return;
      }
      const next = step(p || {});
      if (next === null) return; // ended: the chip shows its own final state
      if (copyToChip && state.inBackground && current(generation)) syncJobChip();
      await delay(next);
    }
  }

  function counterStep(unit, normalMs, finish) {
    return (generation) => (p) => {
      const pct = percent(p.parsed, p.total);
      setBar(pct);
      $('importPct').textContent = count(p.parsed) + ' van ' + count(p.total) + ' ' + unit + ' (' + pct + '%)';
      if (p.done === true && hasValue(p.result)) {
        finish(generation, p.result);
        return null;
      }
      return normalMs;
    };
  }

  function pollImport(generation) {
    const step = (p) => {
      if (p.phase === 'downloading' && p.done !== true) {
        const known = (Number(p.dl_total) || 0) > 0;
        const pct = known ? percent(p.downloaded, p.dl_total) : 30;
        setBar(pct);
        $('importPct').textContent = known
          ? 'downloaden… ' + formatMegabytes(p.downloaded) + ' van ' + formatMegabytes(p.dl_total) + ' (' + pct + '%)'
          : 'downloaden… ' + formatMegabytes(p.downloaded);
        return 400;
      }
      const pct = percent(p.parsed, p.total);
      setBar(pct);
      $('importPct').textContent = count(p.parsed) + ' van ' + count(p.total) + ' partijen (' + pct + '%)';
      if (p.done !== true || !hasValue(p.result)) return 500;
      const r = p.result;
      const target = state.target;
      if (r.discarded) {
        endJob(generation, {
          text: 'Geannuleerd — niets bewaard.',
          done: [
            mark('Gestopt.'),
            ' Nieuwe database “' + target +
              '” is weer verwijderd — een geannuleerde import kan niet hervat worden, dus is een halve nieuwe database niet nuttig.',
          ],
          result: r,
          keepBackgroundButton: true,
          waitResult: 'cancel',
          onDoneArgs: [r, target],
        });
        return null;
      }
      const done = [mark(r.cancelled ? 'Gestopt.' : 'Klaar.'), ' ' + count(r.new_positions) + ' nieuwe posities, ' + count(r.occurrences) + ' voorkomens'];
      if ((Number(r.truncated_games) || 0) !== 0) done.push(', ' + count(r.truncated_games) + ' afgekapt');
      // Stored whole, but past what the position index reaches.
      if ((Number(r.partly_indexed_games) || 0) !== 0) done.push(', ' + count(r.partly_indexed_games) + ' niet volledig doorzoekbaar');
      const onOpen = state.onOpen;
      const view = onOpen ? elem('button', { type: 'button', id: 'importView', class: 'ghost' }, 'Open “' + target + '”') : null;
      if (view) done.push(' ', view);
      endJob(generation, {
        text: (r.cancelled ? 'Geannuleerd — ' : '') + count(r.games) + ' partijen geïmporteerd in “' + target + '”',
        done,
        result: r,
        keepBackgroundButton: true,
        waitResult: r.cancelled ? 'cancel' : 'done',
        onDoneArgs: [r, target],
      });
      if (view && current(generation)) view.addEventListener('click', () => onOpen(target));
      return null;
    };
    return poll(generation, '/api/import/progress', step, 800, false);
  }

  const pollSacrificeScan = (generation) =>
    poll(
      generation,
      '/api/sacrifices/scan/progress',
      counterStep('partijen', 500, (g, r) =>
        endJob(g, { text: count(r.found) + ' kandidaten gevonden', done: mark('Klaar.'), chipTitle: 'Scan klaar', result: r, waitResult: 'done' }),
      )(generation),
      800,
      true,
    );

  const pollSacrificeEval = (generation) =>
    poll(
      generation,
      '/api/sacrifices/eval/progress',
      counterStep('kandidaten', 500, (g, r) =>
        endJob(g, {
          text: (r.cancelled ? 'Geannuleerd — ' : '') + 'sacrifice ' + count(r.sacrifice) + ' · blunder ' + count(r.blunder) + ' · unclear ' + count(r.unclear),
          done: mark(r.cancelled ? 'Gestopt.' : 'Klaar.'),
          chipTitle: r.cancelled ? 'Evaluatie gestopt' : 'Evaluatie klaar',
          result: r,
          waitResult: r.cancelled ? 'cancel' : 'done',
        }),
      )(generation),
      800,
      true,
    );

  const pollReclassify = (generation) =>
    poll(
      generation,
      '/api/openings/reclassify/progress',
      counterStep('partijen', 600, (g, r) =>
        endJob(g, {
          text: (r.cancelled ? 'Geannuleerd — ' : '') + count(r.classified) + ' van ' + count(r.total) + ' partijen herkend',
          done: mark(r.cancelled ? 'Gestopt.' : 'Klaar.'),
          chipTitle: r.cancelled ? 'Herkenning gestopt' : 'Openingen herkend',
          result: r,
          waitResult: r.cancelled ? 'cancel' : 'done',
        }),
      )(generation),
      900,
      true,
    );

  function pollDatabaseDownload(generation) {
    const step = (p) => {
      const pct = percent(p.parsed, p.total);
      setBar(pct);
      $('importPct').textContent = formatMegabytes(p.parsed) + ' van ' + formatMegabytes(p.total) + ' (' + pct + '%)';
      if (p.done !== true || !hasValue(p.result)) return 700;
      const r = p.result;
      const done = ['Database bijgewerkt.'];
      if (hasValue(r.archived)) done.push(elem('br'), 'Oude database gearchiveerd:', elem('br'), String(r.archived));
      endJob(generation, { text: 'Klaar — pagina wordt herladen…', done, chipTitle: 'Download klaar', result: r, waitResult: 'done' });
      setTimeout(() => location.reload(), JOB_RELOAD_MS);
      return null;
    };
    return poll(generation, '/api/sync/download/progress', step, 1000, true);
  }

  // ---- starts ----

  async function startWith(generation, request, poller) {
    try {
      const r = await request();
      if (!current(generation)) return;
      if (!r.ok) {
        failJob((r.data && hasValue(r.data.error) && String(r.data.error)) || 'fout', generation);
        return;
      }
      if (!checkJobStart(r.data, generation)) return;
    } catch (e) {
      failJob(errorText(e), generation);
      return;
    }
    poller(generation);
  }

  // What a PGN import works on: "<file> → “<label>”", and while it runs
  // what happens to it (`doing`: "importeren", "uploaden").
  const importLine = (subject, label, doing) => {
    const ended = subject + ' → “' + label + '”';
    return { running: ended + ' — ' + doing + '…', ended };
  };

  function importPgnFile(path, label, db, create, book = false, options = {}) {
    const g = openJobDialog(label, importLine(lastPart(path), label, 'importeren'), options);
    const request = async () => ({ ok: true, data: await invokeCommand('import_file', { path, db, create, book }) });
    return startWith(g, request, pollImport);
  }

  function uploadPgnFile(file, label, query, options = {}) {
    if (isDesktop()) {
      const g = openJobDialog(label, '', options);
      failJob('Upload via HTTP werkt niet in de app — gebruik de knop “Kies & importeer” om het bestand te kiezen.', g);
      return Promise.resolve();
    }
    const g = openJobDialog(label, importLine(file.name + ' (' + formatMegabytes(file.size) + ')', label, 'uploaden'), options);
    const request = async () => {
      const q = query ? (String(query).startsWith('?') ? query : '?' + query) : '';
      const res = await httpFetch('/api/import' + q, { method: 'POST', body: file });
      let data = null;
      try {
        data = await res.json();
      } catch {
        data = null;
      }
      return { ok: res.ok, data };
    };
    return startWith(g, request, pollImport);
  }

  function importPgnUrl(url, label, body, options = {}) {
    const g = openJobDialog(label, { running: 'Downloaden → “' + label + '”…', ended: 'Van webadres → “' + label + '”' }, options);
    return startWith(g, () => apiPost('/api/import/url', body), pollImport);
  }

  const queryOf = (settings) => {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(settings || {})) if (v !== undefined && v !== null) q.set(k, String(v));
    const text = q.toString();
    return text ? '?' + text : '';
  };

  function startSacrificeScan(settings, options = {}) {
    const o = { ...options, title: 'Offers scannen', cancelUrl: '/api/sacrifices/scan/cancel', backgroundable: true };
    const g = openJobDialog('', 'Scannen op materiaaloffers…', o);
    return startWith(g, () => apiPost('/api/sacrifices/scan' + queryOf(settings)), pollSacrificeScan);
  }

  function startSacrificeEval(settings, options = {}) {
    const o = { ...options, title: 'Offers evalueren', cancelUrl: '/api/sacrifices/eval/cancel', backgroundable: true };
    const g = openJobDialog('', 'Kandidaten evalueren met Stockfish…', o);
    return startWith(g, () => apiPost('/api/sacrifices/eval' + queryOf(settings)), pollSacrificeEval);
  }

  function startReclassify(options = {}) {
    const o = { ...options, title: 'Openingen herkennen', cancelUrl: '/api/openings/reclassify/cancel', backgroundable: true };
    const g = openJobDialog('', 'Openingen classificeren uit de zetten…', o);
    return startWith(g, () => apiPost('/api/openings/reclassify'), pollReclassify);
  }

  function startDatabaseDownload(artifact, options = {}) {
    const title = artifact === 'puzzles' ? 'Puzzels downloaden' : 'Database downloaden';
    const o = { ...options, title, cancelUrl: '/api/sync/download/cancel', backgroundable: true };
    // The program knows the server it downloads from (an address of its
    // own settings): the start's answer names it.
    const g = openJobDialog('', { running: 'Downloaden…', ended: '' }, o);
    const request = async () => {
      const r = await apiPost('/api/sync/download', { artifact });
      const host = r.ok && r.data && typeof r.data.host === 'string' ? r.data.host : '';
      if (host && current(g)) describe({ running: 'Downloaden van ' + host + '…', ended: 'Van ' + host });
      return r;
    };
    return startWith(g, request, pollDatabaseDownload);
  }

  function waitForJob() {
    return new Promise((resolve) => {
      state.waiter = resolve;
    });
  }

  // ---- buttons ----

  $('importCancel').addEventListener('click', () => {
    const cancel = $('importCancel');
    cancel.disabled = true;
    cancel.textContent = 'annuleren…';
    apiPost(state.cancelUrl).catch(() => {});
  });
  const closeListeners = [];
  $('importClose').addEventListener('click', () => {
    hideOverlay('importOverlay');
    for (const fn of closeListeners) fn();
  });
  $('importBackground').addEventListener('click', sendJobToBackground);
  $('jobChip').addEventListener('click', showJobDialogAgain);

  // ---- resume at load ----

  const RESUMABLE = [
    { route: '/api/sacrifices/eval/progress', title: 'Offers evalueren', cancelUrl: '/api/sacrifices/eval/cancel', poller: pollSacrificeEval },
    { route: '/api/sacrifices/scan/progress', title: 'Offers scannen', cancelUrl: '/api/sacrifices/scan/cancel', poller: pollSacrificeScan },
    { route: '/api/openings/reclassify/progress', title: 'Openingen herkennen', cancelUrl: '/api/openings/reclassify/cancel', poller: pollReclassify },
  ];

  async function resumeRunningJob() {
    // A job the page starts while these questions are on their way keeps
    // the dialog: the resume neither takes it over nor hides it.
    const before = state.generation;
    for (const job of RESUMABLE) {
      let p;
      try {
        p = await apiGet(job.route);
      } catch {
        continue;
      }
      if (state.generation !== before) return;
      if (!p || p.running !== true || p.done === true) continue;
      state.generation += 1;
      const g = state.generation;
      Object.assign(state, { target: '', onDone: null, onOpen: null, disableBtn: null, cancelUrl: job.cancelUrl, backgroundable: true });
      $('importTitle').textContent = job.title;
      state.ended = false;
      describe('');
      $('importBackground').hidden = false;
      sendJobToBackground();
      job.poller(g);
      return;
    }
  }

  return {
    openJobDialog,
    checkJobStart,
    failJob,
    importPgnFile,
    uploadPgnFile,
    importPgnUrl,
    startSacrificeScan,
    startSacrificeEval,
    startReclassify,
    startDatabaseDownload,
    waitForJob,
    resumeRunningJob,
    formatMegabytes,
    // For jobs whose starters live with their own page (the puzzle import):
    // the shared poll loop, the end of a job and the bar.
    pollJob: poll,
    endJob,
    doneMark: mark,
    // What runs when the user closes the dialog of an ended job.
    onClose(fn) {
      closeListeners.push(fn);
    },
    // The line that says what the job works on: a text, or { running,
    // ended } (see describe).
    setJobFile(description) {
      describe(description);
    },
    importLine,
    // The bar and the line under it while a job runs.
    setJobProgress(pct, text) {
      setBar(pct);
      $('importPct').textContent = text;
    },
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  jobDialog = buildJobDialog();
  // A scan, evaluation or reclassification that runs on while the page is
  // loaded again shows up in the chip.
  jobDialog.resumeRunningJob();
}
