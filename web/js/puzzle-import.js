// The puzzle import of the Settings page's "Puzzels" tab: a Lichess puzzle
// CSV (plain, gzip or zstd) goes into the puzzle database beside the main
// one. In the desktop the shell's file dialog picks the file and the command
// import_puzzles_file starts the job; in a plain browser the file is sent as
// raw bytes (only the separate server program takes those). Either way the
// job dialog follows the job's progress route until it ends.

import { errorText, httpFetch, invokeCommand, isDesktop } from './api.js';
import { $, formatNumber } from './shell.js';
import { hasValue } from './live-eval.js';
import { jobDialog } from './job-dialog.js';
import { refreshStats } from './frame.js';

export let puzzleImport;

function buildPuzzleImport() {
  const PROGRESS_ROUTE = '/api/import-puzzles/progress';
  const CANCEL_ROUTE = '/api/import-puzzles/cancel';
  const POLL_MS = 500;
  const RETRY_MS = 800;

  const count = (v) => formatNumber(Number(v) || 0);

  function lastPart(path) {
    const text = String(path || '');
    return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
  }

  function percent(done, total) {
    const d = Number(done) || 0;
    const t = Number(total) || 0;
    if (t <= 0) return 0;
    return Math.min(100, Math.round((d * 100) / t));
  }

  const dialogOptions = (options) => ({ ...(options || {}), title: 'Puzzels importeren', cancelUrl: CANCEL_ROUTE, backgroundable: false });

  // Follows a started import until its record says it has ended.
  function pollPuzzleImport(generation) {
    const step = (p) => {
      const pct = percent(p.parsed, p.total);
      jobDialog.setJobProgress(pct, count(p.parsed) + ' van ' + count(p.total) + ' puzzels (' + pct + '%)');
      if (p.done !== true || !hasValue(p.result)) return POLL_MS;
      const r = p.result;
      let summary = ' ' + count(r.positions_indexed) + ' stellingen geïndexeerd';
      if ((Number(r.skipped) || 0) !== 0) summary += ', ' + count(r.skipped) + ' rijen overgeslagen';
      if ((Number(r.truncated) || 0) !== 0) summary += ', ' + count(r.truncated) + ' afgekapt';
      jobDialog.endJob(generation, {
        text: (r.cancelled ? 'Geannuleerd — ' : '') + count(r.puzzles) + ' puzzels geïmporteerd',
        done: [jobDialog.doneMark(r.cancelled ? 'Gestopt.' : 'Klaar.'), summary],
        result: r,
        waitResult: r.cancelled ? 'cancel' : 'done',
      });
      return null;
    };
    return jobDialog.pollJob(generation, PROGRESS_ROUTE, step, RETRY_MS, false);
  }

  // Checks a start's answer and follows the job; a refused start shows its
  // text in the dialog.
  async function startWith(generation, request) {
    let answer;
    try {
      answer = await request();
    } catch (e) {
      jobDialog.failJob(errorText(e), generation);
      return;
    }
    if (!jobDialog.checkJobStart(answer, generation)) return;
    await pollPuzzleImport(generation);
  }

  function importPuzzleFile(path, options = {}) {
    const g = jobDialog.openJobDialog('', { running: lastPart(path) + ' — importeren…', ended: lastPart(path) }, dialogOptions(options));
    return startWith(g, () => invokeCommand('import_puzzles_file', { path }));
  }

  function uploadPuzzleFile(file, options = {}) {
    if (isDesktop()) {
      const g = jobDialog.openJobDialog('', '', dialogOptions(options));
      jobDialog.failJob('Upload via HTTP werkt niet in de app — gebruik de knop “Kies bestand & importeer” om het bestand te kiezen.', g);
      return Promise.resolve();
    }
    const subject = file.name + ' (' + jobDialog.formatMegabytes(file.size) + ')';
    const description = { running: subject + ' — uploaden…', ended: subject };
    const g = jobDialog.openJobDialog('', description, dialogOptions(options));
    return startWith(g, async () => {
      const res = await httpFetch('/api/import-puzzles', { method: 'POST', body: file });
      let data = null;
      try {
        data = await res.json();
      } catch {
        data = null;
      }
      // A refusal without a readable answer still counts as a refusal.
      if (!res.ok && !(data && hasValue(data.error))) return { error: 'fout' };
      return data;
    });
  }

  // ---- the tab's controls ----

  const button = $('importPuzzlesBtn');
  const input = $('puzzlefile');
  const ending = () => ({ onDone: () => refreshStats(), disableBtn: button });

  if (button && input) {
    button.addEventListener('click', async () => {
      if (!isDesktop()) {
        input.click();
        return;
      }
      let path = null;
      try {
        path = await window.__MAROLIN__.dialog.open({
          multiple: false,
          directory: false,
          filters: [{ name: 'Puzzle CSV', extensions: ['csv', 'zst', 'gz'] }],
        });
      } catch (e) {
        $('puzstatus').textContent = errorText(e);
        return;
      }
      if (typeof path !== 'string' || path === '') return;
      importPuzzleFile(path, ending());
    });
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      input.value = '';
      if (file) uploadPuzzleFile(file, ending());
    });
  }

  return { importPuzzleFile, uploadPuzzleFile, pollPuzzleImport };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  puzzleImport = buildPuzzleImport();
}
