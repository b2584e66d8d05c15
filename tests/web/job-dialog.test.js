// The job dialog against the real program: PGN imports from an address
// (with and without an announced length) and from a file of 20,000 games,
// a database download from a server of the test's own and the opening
// reclassification run as real jobs; states between two polls (the chip, a
// job resumed at load, an earlier job's late answer) come from scripted
// progress routes in front of the program.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const os = require('node:os');
const { openPage, closeBrowser, until, commandOf, TOOL, COMMAND_PATH, HANG_MS } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');

after(closeBrowser);

const PGN = fs.readFileSync(path.join(__dirname, 'fixtures/two-games.pgn'), 'utf8');

// A loopback web server for one PGN answer that sends its first half, then
// waits until `release()` before the rest. `withLength` announces the size.
async function heldPgnServer(text, withLength) {
  let release;
  const released = new Promise((r) => (release = r));
  let asked;
  const askedPromise = new Promise((r) => (asked = r));
  const server = http.createServer(async (req, res) => {
    const body = Buffer.from(text);
    const headers = { 'content-type': 'application/x-chess-pgn' };
    if (withLength) headers['content-length'] = String(body.length);
    res.writeHead(200, headers);
    const half = Math.floor(body.length / 2);
    res.write(body.subarray(0, half));
    asked();
    await released;
    res.end(body.subarray(half));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: 'http://127.0.0.1:' + server.address().port + '/games.pgn',
    asked: askedPromise,
    release,
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

const dialog = (page) => ({
  title: () => page.locator('#importTitle').textContent(),
  file: () => page.locator('#importFile').textContent(),
  pct: () => page.locator('#importPct').textContent(),
  done: () => page.locator('#importDone').textContent(),
  bar: () => page.locator('#importBar').evaluate((el) => el.style.width),
});

describe('PGN import from an address (real job)', () => {
  for (const withLength of [true, false]) {
    it(`follows the download ${withLength ? 'with' : 'without'} an announced length, then the import`, async () => {
      const web = await heldPgnServer(PGN, withLength);
      const p = await openPage({ mode: 'program' });
      const { page } = p;
      try {
        const d = dialog(page);
        const waited = page.evaluate(() => {
          window.__waited = jobDialog.waitForJob();
          return null;
        });
        await waited;
        await page.evaluate((url) => jobDialog.importPgnUrl(url, 'chess', { url, db: null }), web.url);
        assert.equal(await d.title(), 'PGN importeren');
        assert.equal(await d.file(), 'Downloaden → “chess”…');
        await web.asked;
        await page.locator('#importPct', { hasText: 'downloaden…' }).waitFor();
        if (withLength) {
          // Until the program has read the answer's head, the length is not known yet and
          // the dialog shows only the bytes; the share follows on a later poll.
          const withShare = /^downloaden… \d+\.\d MB van \d+\.\d MB \(\d+%\)$/;
          await page.locator('#importPct', { hasText: withShare }).waitFor();
          assert.match(await d.pct(), withShare);
        } else {
          await until(async () => (await d.bar()) === '30%', 'the bar at 30%');
          assert.match(await d.pct(), /^downloaden… \d+\.\d MB$/);
        }
        assert.equal(await page.locator('#importCancel').isVisible(), true);
        assert.equal(await page.locator('#importClose').isVisible(), false);
        web.release();
        await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
        assert.equal(await d.pct(), '2 partijen geïmporteerd in “chess”');
        assert.match(await d.done(), /^Klaar\. \d+ nieuwe posities, \d+ voorkomens$/);
        assert.equal(await d.file(), 'Van webadres → “chess”', 'no longer "Downloaden…"');
        assert.equal(await d.bar(), '100%');
        assert.equal(await page.locator('#importCancel').isVisible(), false);
        assert.equal(await page.locator('#importClose').isVisible(), true);
        assert.equal(await page.locator('#importView').count(), 0); // no open action given
        assert.equal(await page.evaluate(() => window.__waited), 'done');
        await page.locator('#importClose').click();
        assert.equal(await page.locator('#importOverlay').isVisible(), false);
        await p.assertClean();
      } finally {
        web.release();
        await p.close();
        await web.close();
      }
    });
  }

  it('shows a refused start in the dialog and enables the button again', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      await page.evaluate(() => {
        const b = document.createElement('button');
        b.id = 'starter';
        document.body.appendChild(b);
        window.__waited = jobDialog.waitForJob();
        jobDialog.importPgnUrl('ftp://x/y.pgn', 'chess', { url: 'ftp://x/y.pgn' }, { disableBtn: b });
      });
      await page.locator('#importPct .err').waitFor();
      assert.equal(await page.locator('#importPct .err').textContent(), 'ongeldige URL');
      assert.equal(await page.locator('#importFile').textContent(), 'Van webadres → “chess”');
      assert.equal(await page.locator('#starter').isDisabled(), false);
      assert.equal(await page.locator('#importClose').isVisible(), true);
      assert.equal(await page.locator('#importCancel').isVisible(), false);
      assert.equal(await page.evaluate(() => window.__waited), 'fail');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('an import onto a full disk (real job)', () => {
  // The program's data folder on a small tmpfs, filled by a file of the
  // test's own until 2 MB are left: the import's batches run out of room.
  it('ends with the cause in the system\'s words, and the same program imports again once there is room', async () => {
    const big = execFileSync(TOOL, ['pgn-gen', '--games', '8000', '--seed', '56'], { maxBuffer: 1 << 30 });
    const server = http.createServer((req, res) => {
      const body = req.url === '/big.pgn' ? big : Buffer.from(PGN);
      res.writeHead(200, { 'content-type': 'application/x-chess-pgn', 'content-length': String(body.length) }).end(body);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = 'http://127.0.0.1:' + server.address().port;
    const p = await openPage({ mode: 'program', program: { disk: '16m' } });
    const { page } = p;
    const d = dialog(page);
    try {
      const filler = path.join(p.program.data, 'filler');
      const { bavail, bsize } = fs.statfsSync(p.program.data);
      fs.writeFileSync(filler, Buffer.alloc(bavail * bsize - 2 * 1024 * 1024));
      const start = (url) =>
        page.evaluate((u) => {
          window.__waited = jobDialog.waitForJob();
          jobDialog.importPgnUrl(u, 'chess', { url: u, db: null });
        }, url);
      await start(base + '/big.pgn');
      const failure = page.locator('#importPct .err');
      await failure.waitFor();
      assert.equal(await failure.textContent(), 'schrijven naar de database mislukt: No space left on device');
      assert.equal(await d.file(), 'Van webadres → “chess”');
      assert.equal(await page.evaluate(() => window.__waited), 'fail');
      assert.equal(await page.locator('#importClose').isVisible(), true);
      await p.shot('import-on-a-full-disk');
      await page.locator('#importClose').click();

      fs.rmSync(filler);
      await start(base + '/two.pgn');
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await d.pct(), '2 partijen geïmporteerd in “chess”');
      assert.equal(await page.evaluate(() => window.__waited), 'done');
      await p.assertClean();
    } finally {
      await p.close();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
  });
});

describe('PGN import from a file (real job)', () => {
  // 20,000 generated games with comments and variations: fewer than one
  // batch of the job, and read by the program in well under a second.
  const GAMES = 20000;
  let work;
  let file;
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-twintig-'));
    file = path.join(work, 'twintigduizend.pgn');
    fs.writeFileSync(file, execFileSync(TOOL, ['pgn-gen', '--games', String(GAMES), '--seed', '5'], { maxBuffer: 256 << 20 }));
  });
  after(() => fs.rmSync(work, { recursive: true, force: true }));

  // The dialog asks for progress every 500 ms, far slower than the program
  // reads these games. So that the page sees the reading as a user sees a
  // much larger file, the program is held (SIGSTOP) between the page's
  // progress polls while `held`, from the answer to the import's start on:
  // a poll lets it go on (SIGCONT), asks the program's progress route until
  // the count of games read has moved on from the one the page was shown
  // last, stops the program and answers the page with the program's
  // answer. The hold ends once every game is read. The page's clock is
  // taken over, and every progress text the dialog shows is recorded.
  async function openHeld() {
    // On one core the program parses with one thread, a chunk of games at
    // a time, and that thread and the one that answers a poll take turns:
    // little is read between a change of the count and the answer that
    // shows it.
    const p = await openPage({ mode: 'program', program: { desktop: true, cpus: '0' } });
    const { page, program } = p;
    await p.pauseClock();
    const held = { on: false, parsed: 0, answered: 0 };
    const token = { 'x-marolin-token': new URL(program.url).searchParams.get('token') };
    const release = () => {
      held.on = false;
      process.kill(program.pid, 'SIGCONT');
    };
    await page.route(p.origin + COMMAND_PATH, async (route) => {
      const call = commandOf(route);
      if (!call) return route.fallback();
      const args = call.args;
      if (held.on && call.name === 'import_file') {
        // The job has started: held from here until the first poll.
        const response = await route.fetch();
        process.kill(program.pid, 'SIGSTOP');
        return route.fulfill({ response });
      }
      if (!held.on || call.name !== 'api' || args.method !== 'GET' || args.path !== '/api/import/progress') return route.fallback();
      process.kill(program.pid, 'SIGCONT');
      // Asked straight from here rather than through the page, so that the
      // program is stopped soon after its count has moved.
      const deadline = Date.now() + HANG_MS;
      let answer;
      do {
        answer = await (await fetch(p.origin + '/api/import/progress', { headers: token })).json();
      } while (!answer.done && answer.parsed === held.parsed && Date.now() < deadline);
      if (answer.done || (answer.total > 0 && answer.parsed >= answer.total)) release();
      else process.kill(program.pid, 'SIGSTOP');
      held.parsed = answer.parsed;
      held.answered += 1;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    await page.evaluate(() => {
      window.__shown = [];
      const pct = document.getElementById('importPct');
      new MutationObserver(() => window.__shown.push(pct.textContent)).observe(pct, { childList: true, characterData: true, subtree: true });
    });
    return { p, page, held, release };
  }

  // The percentages of the running texts shown so far, in order.
  const percentages = (page) =>
    page.evaluate(() => window.__shown.map((t) => /^[\d.]+ van [\d.]+ partijen \((\d+)%\)$/.exec(t)).filter(Boolean).map((m) => Number(m[1])));
  const ended = (page) => page.evaluate(() => document.getElementById('importDone').textContent !== '');

  // The dialog at its end: a full bar, drawn once the clock runs again and
  // the bar's widening is over.
  async function finalShot(p, name) {
    assert.equal(await p.page.locator('#importBar').evaluate((el) => el.style.width), '100%');
    await p.page.clock.resume();
    await p.page.waitForFunction(() => document.getAnimations().length === 0);
    await p.shot(name);
  }

  // Starts the import into a new collection and follows it, a poll at a
  // time, until `stop` holds or the job has ended. The program is held
  // while the games are read, that is until the bar is full.
  async function importFollowing(h, stop, what) {
    const { page, held } = h;
    held.on = true;
    await page.evaluate((f) => {
      window.__waited = jobDialog.waitForJob();
      jobDialog.importPgnFile(f, 'twintig', 'twintig', true, false);
    }, file);
    // The first poll follows the start's answer at once.
    await until(async () => held.answered > 0 && (await percentages(page)).length > 0, 'the first progress answer');
    const shown = () => page.evaluate(() => window.__shown.length);
    const deadline = Date.now() + HANG_MS;
    for (;;) {
      const seen = await percentages(page);
      if ((await ended(page)) || (await stop(seen))) return;
      if (Date.now() > deadline) assert.fail('timed out waiting for ' + what);
      const before = await shown();
      await page.clock.runFor(500);
      await until(async () => (await shown()) > before, 'the next progress answer');
    }
  }

  it('moves the bar through the percentages while the games are read', async () => {
    const h = await openHeld();
    const { p, page } = h;
    try {
      let shot = false;
      const halfway = async (seen) => {
        if (!shot && seen.some((v) => v >= 40 && v < 100)) {
          shot = true;
          assert.equal(await page.locator('#importFile').textContent(), 'twintigduizend.pgn → “twintig” — importeren…');
          await p.shot('job-import-file-reading'); // the program is held meanwhile
        }
        return false;
      };
      await importFollowing(h, halfway, 'the end of the import');
      const seen = await percentages(page);
      const distinct = new Set(seen);
      assert.ok(distinct.size >= 10, 'distinct percentages shown: ' + [...distinct].join(', '));
      assert.deepEqual(seen, [...seen].sort((a, b) => a - b), 'the bar never goes back');
      assert.equal(await page.locator('#importPct').textContent(), '20.000 partijen geïmporteerd in “twintig”');
      assert.match(await page.locator('#importDone').textContent(), /^Klaar\. [\d.]+ nieuwe posities, [\d.]+ voorkomens$/);
      assert.equal(await page.locator('#importFile').textContent(), 'twintigduizend.pgn → “twintig”', 'no longer "importeren…"');
      assert.equal(await page.evaluate(() => window.__waited), 'done');
      await finalShot(p, 'job-import-file-done');
      await p.assertClean();
    } finally {
      h.release();
      await p.close();
    }
  });

  it('a cancel while the bar moves ends the job with the cancel texts', async () => {
    const h = await openHeld();
    const { p, page } = h;
    try {
      await importFollowing(h, (seen) => seen.some((v) => v > 0 && v < 100), 'the bar moving');
      assert.equal(await ended(page), false, 'the import ended before the bar moved');
      // The click goes out while the program is held; from here on it runs
      // freely. A click through the page: the paused clock holds back the
      // frames that Playwright's own click waits for.
      await page.evaluate(() => document.getElementById('importCancel').click());
      assert.equal(await page.locator('#importCancel').textContent(), 'annuleren…');
      await p.shot('job-import-file-cancelling');
      h.release();
      await until(() => p.backend.callsTo('POST /api/import/cancel').length === 1, 'the cancel request');
      const deadline = Date.now() + HANG_MS;
      while (!(await ended(page))) {
        if (Date.now() > deadline) assert.fail('timed out waiting for the end of the cancelled import');
        await page.clock.runFor(500);
      }
      assert.equal(await page.locator('#importPct').textContent(), 'Geannuleerd — niets bewaard.');
      assert.equal(
        await page.locator('#importDone').textContent(),
        'Gestopt. Nieuwe database “twintig” is weer verwijderd — een geannuleerde import kan niet hervat worden, dus is een halve nieuwe database niet nuttig.',
      );
      assert.equal(await page.locator('#importFile').textContent(), 'twintigduizend.pgn → “twintig”');
      assert.equal(await page.evaluate(() => window.__waited), 'cancel');
      await finalShot(p, 'job-import-file-cancelled');
      const databases = await page.evaluate(() => apiGet('/api/databases'));
      assert.deepEqual(databases.databases, ['chess']);
      await p.assertClean();
    } finally {
      h.release();
      await p.close();
    }
  });
});

describe('database download (real job)', () => {
  // A download server of the test's own offering a ready-made database of
  // four games; the program reads its address from MAROLIN_SYNC_URL.
  it('downloads and swaps in the database, names the archived one and reloads onto the new one', async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-download-'));
    const db = path.join(work, 'klaar.zelk');
    fs.writeFileSync(path.join(work, 'vier.pgn'), fs.readFileSync(path.join(__dirname, 'fixtures/annotated.pgn')));
    execFileSync(TOOL, ['import', db, path.join(work, 'vier.pgn'), '--quiet'], { stdio: ['ignore', 'ignore', 'pipe'] });
    execFileSync('zstd', ['-q', '-f', db, '-o', db + '.zst']);
    const compressed = fs.readFileSync(db + '.zst');
    const manifest = {
      schema_version: 1,
      artifacts: { games: { file: 'games.zst', sha256: crypto.createHash('sha256').update(fs.readFileSync(db)).digest('hex'), compressed_size: compressed.length } },
    };
    const server = http.createServer((req, res) => {
      if (req.url === '/download/manifest.json') return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(manifest));
      if (req.url === '/download/games.zst') return res.writeHead(200, { 'content-length': String(compressed.length) }).end(compressed);
      res.writeHead(404).end();
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const previous = process.env.MAROLIN_SYNC_URL;
    const host = '127.0.0.1:' + server.address().port;
    process.env.MAROLIN_SYNC_URL = 'http://' + host + '/download';
    let p;
    try {
      p = await openPage({ mode: 'program', program: { pgn: PGN } });
    } finally {
      if (previous === undefined) delete process.env.MAROLIN_SYNC_URL;
      else process.env.MAROLIN_SYNC_URL = previous;
    }
    const { page } = p;
    try {
      await until(async () => (await page.locator('#navstat').textContent()).startsWith('2 partijen'), 'the statistics before');
      // The end is recorded as it happens: the page reloads soon after.
      const ends = [];
      await page.exposeFunction('__downloadEnded', (e) => ends.push(e));
      let loads = 0;
      page.on('load', () => loads++);
      const opened = await page.evaluate(() => {
        jobDialog.waitForJob().then((w) => window.__downloadEnded({ waited: w }));
        jobDialog.startDatabaseDownload('games', {
          onDone: (r) =>
            window.__downloadEnded({ result: r, pct: $('importPct').textContent, done: $('importDone').innerHTML, bar: $('importBar').style.width, line: $('importFile').textContent }),
        });
        return [$('importTitle').textContent, $('importFile').textContent];
      });
      assert.deepEqual(opened, ['Database downloaden', 'Downloaden…']);
      // The dialog names the server the program downloads from.
      await page.locator('#importFile', { hasText: 'Downloaden van ' + host + '…' }).waitFor();
      await until(() => ends.length === 2, 'the end of the download');
      const [end, waited] = ends[0].result ? ends : [ends[1], ends[0]];
      assert.equal(waited.waited, 'done');
      assert.equal(end.pct, 'Klaar — pagina wordt herladen…');
      assert.equal(end.bar, '100%');
      // Over, the line no longer says it is downloading.
      assert.equal(end.line, 'Van ' + host);
      assert.equal(typeof end.result.archived, 'string');
      assert.equal(end.done, 'Database bijgewerkt.<br>Oude database gearchiveerd:<br>' + end.result.archived);
      assert.ok(fs.existsSync(end.result.archived), 'the archived database is kept');
      await until(() => loads === 1, 'the reload');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#navstat').textContent()).startsWith('4 partijen'), 'the statistics of the downloaded database');
      await p.assertClean();
    } finally {
      await p.close();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});

describe('opening reclassification (real job)', () => {
  // At start the page asks whether a background job is still running and,
  // if so, follows it. A job the user starts while those questions are on
  // their way must keep the dialog: here the first question (an offers
  // evaluation that claims to run) is held until the reclassification has
  // started.
  it('keeps a job started while the start-up resume is still asking', async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let asked = 0;
    const backend = Backend.bare().route('GET', '/api/sacrifices/eval/progress', async () => {
      asked += 1;
      if (asked === 1) await held;
      return asked === 1
        ? { running: true, done: false, total: 10, processed: 1, error: null }
        : { running: false, done: true, total: 10, processed: 10, error: null, result: { sacrifice: 0, blunder: 0, unclear: 0 } };
    });
    const p = await openPage({ mode: 'program', program: { pgn: PGN }, backend });
    const { page } = p;
    try {
      await until(() => asked === 1, 'the start-up question');
      await page.evaluate(() => {
        jobDialog.startReclassify({ onDone: (r) => (window.__reclassDone = r) });
      });
      release();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await page.locator('#importTitle').textContent(), 'Openingen herkennen');
      assert.match(await page.locator('#importPct').textContent(), /^\d+ van 2 partijen herkend$/);
      await until(() => page.evaluate(() => window.__reclassDone && window.__reclassDone.total === 2), 'the end callback');
    } finally {
      release();
      await p.close();
    }
  });

  it('runs to its end with the reclassification texts', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page } = p;
    try {
      const d = dialog(page);
      // Two games are classified within a poll or two, so the opening state
      // is read in the same turn as the start.
      const opened = await page.evaluate(() => {
        window.__waited = jobDialog.waitForJob();
        jobDialog.startReclassify({ onDone: (r) => (window.__reclassDone = r) });
        const background = document.getElementById('importBackground');
        return {
          title: document.getElementById('importTitle').textContent,
          file: document.getElementById('importFile').textContent,
          background: !background.hidden && background.getClientRects().length > 0,
        };
      });
      assert.deepEqual(opened, { title: 'Openingen herkennen', file: 'Openingen classificeren uit de zetten…', background: true });
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await d.title(), 'Openingen herkennen');
      assert.match(await d.pct(), /^\d+ van 2 partijen herkend$/);
      assert.equal(await page.locator('#importBackground').isVisible(), false);
      assert.equal(await page.evaluate(() => window.__waited), 'done');
      assert.equal(await page.evaluate(() => window.__reclassDone.total), 2);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// The resume at load reads the three resumable records in turn, the
// reclassification's last: routes scripted once that read went out can no
// longer meet the resume (on a loaded machine it may still be on its way
// when the page shows).
async function afterResume(p) {
  await until(() => p.backend.callsTo('GET /api/openings/reclassify/progress').length > 0, 'the resume at load');
}

// Progress answers the test hands out one at a time: every poll waits for
// the next answer the test gives.
function scriptedProgress() {
  const queue = [];
  const waiting = [];
  let polls = 0;
  return {
    handler: () => {
      polls++;
      if (queue.length) return queue.shift();
      return new Promise((resolve) => waiting.push(resolve));
    },
    give(answer) {
      const w = waiting.shift();
      if (w) w(answer);
      else queue.push(answer);
    },
    get polls() {
      return polls;
    },
    get waiting() {
      return waiting.length;
    },
  };
}

const running = (parsed, total, extra = {}) => ({ running: true, done: false, parsed, total, result: null, error: null, ...extra });
const finished = (result, extra = {}) => ({ running: false, done: true, parsed: 4, total: 4, result, error: null, ...extra });

describe('scripted progress', () => {
  it('a scan sent to the background follows in the chip and ends as "Scan klaar"', async () => {
    const progress = scriptedProgress();
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    // Scripted only after the load, whose resume looks at the real records.
    backend.route('POST', '/api/sacrifices/scan', () => ({ started: true })).route('GET', '/api/sacrifices/scan/progress', progress.handler);
    try {
      await page.evaluate(() => jobDialog.startSacrificeScan({ min_loss: 2 }));
      const start = backend.callsTo('POST /api/sacrifices/scan')[0];
      assert.equal(start.path, '/api/sacrifices/scan?min_loss=2');
      assert.equal(await page.locator('#importTitle').textContent(), 'Offers scannen');
      await until(() => progress.waiting === 1, 'the first poll');
      progress.give(running(1, 4));
      await page.locator('#importPct', { hasText: '1 van 4 partijen (25%)' }).waitFor();
      await page.locator('#importBackground').click();
      assert.equal(await page.locator('#importOverlay').isVisible(), false);
      const chip = page.locator('#jobChip');
      assert.equal(await chip.isVisible(), true);
      assert.equal(await page.locator('#jobChipTitle').textContent(), 'Offers scannen');
      assert.equal(await page.locator('#jobChipPct').textContent(), '1 van 4 partijen (25%)');
      await p.shot('job-chip-running');
      await until(() => progress.waiting === 1, 'the next poll');
      progress.give(running(3, 4));
      await page.locator('#jobChipPct', { hasText: '3 van 4 partijen (75%)' }).waitFor();
      assert.equal(await page.locator('#jobChipBar').evaluate((el) => el.style.width), '75%');
      await until(() => progress.waiting === 1, 'the last poll');
      progress.give(finished({ found: 7 }));
      await page.locator('#jobChip.done').waitFor();
      assert.equal(await page.locator('#jobChipTitle').textContent(), 'Scan klaar');
      assert.equal(await page.locator('#jobChipPct').textContent(), '');
      assert.equal(await page.locator('#jobChipBar').evaluate((el) => el.style.width), '100%');
      assert.equal(await page.locator('#importPct').textContent(), '7 kandidaten gevonden');
      await p.shot('job-chip-done');
      await chip.waitFor({ state: 'hidden' }); // it lingers four seconds
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('a reclassification running at load is resumed in the chip; a click opens the dialog', async () => {
    const progress = scriptedProgress();
    const idle = () => ({ running: false, done: false, parsed: 0, total: 0, result: null, error: null });
    const backend = Backend.bare()
      .route('GET', '/api/sacrifices/eval/progress', idle)
      .route('GET', '/api/sacrifices/scan/progress', () => fail('kapot')) // a failed read is skipped
      .route('GET', '/api/openings/reclassify/progress', progress.handler);
    progress.give(running(5, 10));
    const p = await openPage({ mode: 'program', backend });
    const { page } = p;
    try {
      await until(() => progress.waiting === 1, 'the resumed poller');
      progress.give(running(6, 10));
      await page.locator('#jobChipPct', { hasText: '6 van 10 partijen (60%)' }).waitFor();
      assert.equal(await page.locator('#jobChipTitle').textContent(), 'Openingen herkennen');
      assert.equal(await page.locator('#importOverlay').isVisible(), false);
      await page.locator('#jobChip').click();
      assert.equal(await page.locator('#importOverlay').isVisible(), true);
      assert.equal(await page.locator('#jobChip').isVisible(), false);
      assert.equal(await page.locator('#importTitle').textContent(), 'Openingen herkennen');
      assert.equal(await page.locator('#importCancel').isVisible(), false); // as in the markup
      await until(() => progress.waiting === 1, 'the next poll');
      progress.give(finished({ cancelled: true, classified: 6, total: 10 }));
      await page.locator('#importDone', { hasText: 'Gestopt.' }).waitFor();
      assert.equal(await page.locator('#importPct').textContent(), 'Geannuleerd — 6 van 10 partijen herkend');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('a late answer of an earlier job never reaches the dialog of the next one', async () => {
    const imports = scriptedProgress();
    const reclass = scriptedProgress();
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    backend
      .route('POST', '/api/import/url', () => ({ started: true, target: 'A' }))
      .route('GET', '/api/import/progress', imports.handler)
      .route('POST', '/api/openings/reclassify', () => ({ started: true }))
      .route('GET', '/api/openings/reclassify/progress', reclass.handler);
    try {
      await page.evaluate(() => jobDialog.importPgnUrl('http://x/a.pgn', 'A', { url: 'http://x/a.pgn' }));
      await until(() => imports.waiting === 1, "job A's poll");
      await page.evaluate(() => jobDialog.startReclassify());
      await until(() => reclass.waiting === 1, "job B's poll");
      imports.give({ error: 'fout van A' }); // A's poll answers late, with a failure
      reclass.give(running(1, 2));
      await page.locator('#importPct', { hasText: '1 van 2 partijen (50%)' }).waitFor();
      await until(() => reclass.waiting === 1, "job B's next poll");
      assert.equal(await page.locator('#importPct').textContent(), '1 van 2 partijen (50%)');
      assert.equal(await page.locator('#importPct .err').count(), 0);
      assert.equal(await page.locator('#importTitle').textContent(), 'Openingen herkennen');
      assert.equal(imports.polls, 1); // A stopped polling
      reclass.give(finished({ cancelled: false, classified: 2, total: 2 }));
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('import texts: an empty total, a discarded new database, the open button', async () => {
    const progress = scriptedProgress();
    const backend = Backend.bare()
      .route('POST', '/api/import/url', () => ({ started: true, target: 'Nieuw <b>' }))
      .route('GET', '/api/import/progress', progress.handler);
    const p = await openPage({ mode: 'program', backend });
    const { page } = p;
    try {
      await page.evaluate(() => {
        window.__waited = jobDialog.waitForJob();
        jobDialog.importPgnUrl('http://x/a.pgn', 'nieuw', { url: 'http://x/a.pgn' }, { onDone: (r, t) => (window.__done = [r, t]) });
      });
      await until(() => progress.waiting === 1, 'the first poll');
      progress.give({ ...running(0, 0), phase: 'importing' });
      await page.locator('#importPct', { hasText: '0 van 0 partijen (0%)' }).waitFor();
      assert.equal(await page.locator('#importBar').evaluate((el) => el.style.width), '0%');
      await until(() => progress.waiting === 1, 'the next poll');
      progress.give(finished({ cancelled: true, discarded: true, games: 0, new_positions: 0, occurrences: 0, truncated_games: 0 }));
      await page.locator('#importDone', { hasText: 'Gestopt.' }).waitFor();
      assert.equal(await page.locator('#importPct').textContent(), 'Geannuleerd — niets bewaard.');
      assert.equal(
        await page.locator('#importDone').textContent(),
        'Gestopt. Nieuwe database “Nieuw <b>” is weer verwijderd — een geannuleerde import kan niet hervat worden, dus is een halve nieuwe database niet nuttig.',
      );
      assert.equal(await page.evaluate(() => window.__waited), 'cancel');
      assert.equal(await page.evaluate(() => window.__done[1]), 'Nieuw <b>');

      // The next job: a truncated count and the open button.
      await page.evaluate(() => {
        window.__waited = jobDialog.waitForJob();
        jobDialog.importPgnUrl('http://x/a.pgn', 'x', { url: 'http://x/a.pgn' }, { onOpen: (t) => (window.__opened = t) });
      });
      await until(() => progress.waiting === 1, 'the poll of the second job');
      progress.give(finished({ cancelled: false, discarded: false, games: 1234, new_positions: 56789, occurrences: 100000, truncated_games: 2 }));
      await page.locator('#importView').waitFor();
      assert.equal(await page.locator('#importPct').textContent(), '1.234 partijen geïmporteerd in “Nieuw <b>”');
      assert.equal(await page.locator('#importDone').textContent(), 'Klaar. 56.789 nieuwe posities, 100.000 voorkomens, 2 afgekapt Open “Nieuw <b>”');
      await page.locator('#importView').click();
      assert.equal(await page.evaluate(() => window.__opened), 'Nieuw <b>');
      assert.equal(await page.evaluate(() => window.__waited), 'done');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('evaluation and download end with their texts; the download reloads the page', async () => {
    const evals = scriptedProgress();
    const downloads = scriptedProgress();
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    backend
      .route('POST', '/api/sacrifices/eval', () => ({ started: true }))
      .route('GET', '/api/sacrifices/eval/progress', evals.handler)
      .route('POST', '/api/sync/download', (body) => (body.artifact === 'games' ? { started: true } : fail('nee')))
      .route('GET', '/api/sync/download/progress', downloads.handler);
    try {
      await page.evaluate(() => jobDialog.startSacrificeEval({}));
      assert.equal(await page.locator('#importFile').textContent(), 'Kandidaten evalueren met Stockfish…');
      await until(() => evals.waiting === 1, 'the evaluation poll');
      evals.give(running(2, 8));
      await page.locator('#importPct', { hasText: '2 van 8 kandidaten (25%)' }).waitFor();
      await until(() => evals.waiting === 1, 'the next evaluation poll');
      evals.give(finished({ cancelled: false, sacrifice: 1, blunder: 2, unclear: 3 }));
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await page.locator('#importPct').textContent(), 'sacrifice 1 · blunder 2 · unclear 3');

      // The reload's resume reads the evaluation's record again: idle now.
      backend.route('GET', '/api/sacrifices/eval/progress', () => ({ running: false, done: true, parsed: 0, total: 0, result: null, error: null }));
      let loads = 0;
      page.on('load', () => loads++);
      await page.evaluate(() => jobDialog.startDatabaseDownload('games'));
      assert.equal(await page.locator('#importTitle').textContent(), 'Database downloaden');
      // An answer that names no server leaves the line without one.
      assert.equal(await page.locator('#importFile').textContent(), 'Downloaden…');
      await until(() => downloads.waiting === 1, 'the download poll');
      downloads.give(running(3 * 1048576, 12 * 1048576));
      await page.locator('#importPct', { hasText: '3.0 MB van 12.0 MB (25%)' }).waitFor();
      await until(() => downloads.waiting === 1, 'the next download poll');
      downloads.give(finished({ archived: '/data/archive/chess-1.zelk' }));
      await page.locator('#importPct', { hasText: 'Klaar — pagina wordt herladen…' }).waitFor();
      assert.equal(await page.locator('#importDone').innerHTML(), 'Database bijgewerkt.<br>Oude database gearchiveerd:<br>/data/archive/chess-1.zelk');
      await until(() => loads === 1, 'the reload');
    } finally {
      await p.close();
    }
  });
});

describe('in the desktop', () => {
  it('an upload is refused at once without asking the program', async () => {
    const p = await openPage({ mode: 'desktop' });
    const { page } = p;
    try {
      await page.evaluate(() => jobDialog.uploadPgnFile(new File(['1. e4 *'], 'a.pgn'), 'chess', 'db=chess'));
      assert.equal(
        await page.locator('#importPct .err').textContent(),
        'Upload via HTTP werkt niet in de app — gebruik de knop “Kies & importeer” om het bestand te kiezen.',
      );
      assert.equal(await page.locator('#importFile').textContent(), '');
      assert.equal(p.backend.calls.filter((c) => c.key.includes('/api/import')).length, 0);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('dialog controls (scripted progress)', () => {
  it('cancel posts the job\'s own route once and the dialog follows the job to its end; close empties the upload field', async () => {
    const progress = scriptedProgress();
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    backend
      .route('POST', '/api/sacrifices/scan', () => ({ started: true }))
      .route('GET', '/api/sacrifices/scan/progress', progress.handler)
      .route('POST', '/api/sacrifices/scan/cancel', () => fail('al gestopt')); // a failed cancel is ignored
    try {
      await page.evaluate(() => jobDialog.startSacrificeScan({}));
      await until(() => progress.waiting === 1, 'the first poll');
      progress.give(running(1, 4));
      await page.locator('#importPct', { hasText: '1 van 4 partijen (25%)' }).waitFor();
      await page.locator('#importCancel').click();
      assert.equal(await page.locator('#importCancel').textContent(), 'annuleren…');
      assert.equal(await page.locator('#importCancel').isDisabled(), true);
      await until(() => backend.callsTo('POST /api/sacrifices/scan/cancel').length === 1, 'the cancel request');
      assert.equal(backend.callsTo('POST /api/sacrifices/scan/cancel')[0].body, null);
      await until(() => progress.waiting === 1, 'polling goes on');
      assert.equal(await page.locator('#importPct .err').count(), 0);
      progress.give(finished({ found: 0 }));
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await page.locator('#importPct').textContent(), '0 kandidaten gevonden');
      assert.equal(await page.locator('#importCancel').isVisible(), false);
      assert.equal(backend.callsTo('POST /api/sacrifices/scan/cancel').length, 1);

      await page.locator('#pgnfile').setInputFiles({ name: 'a.pgn', mimeType: 'application/x-chess-pgn', buffer: Buffer.from('1. e4 *') });
      assert.equal(await page.locator('#pgnfile').evaluate((el) => el.files.length), 1);
      await page.locator('#importClose').click();
      assert.equal(await page.locator('#importOverlay').isVisible(), false);
      assert.equal(await page.locator('#pgnfile').evaluate((el) => el.value), '');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('a job failing in the background brings the dialog back with its error', async () => {
    const progress = scriptedProgress();
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    backend.route('POST', '/api/sacrifices/eval', () => ({ started: true })).route('GET', '/api/sacrifices/eval/progress', progress.handler);
    try {
      await page.evaluate(() => {
        const b = document.createElement('button');
        b.id = 'starter';
        document.body.appendChild(b);
        window.__waited = jobDialog.waitForJob();
        jobDialog.startSacrificeEval({}, { disableBtn: b });
      });
      assert.equal(await page.locator('#starter').isDisabled(), true);
      await until(() => progress.waiting === 1, 'the first poll');
      progress.give(running(1, 3));
      await page.locator('#importPct', { hasText: '1 van 3 kandidaten (33%)' }).waitFor();
      await page.locator('#importBackground').click();
      assert.equal(await page.locator('#jobChip').isVisible(), true);
      await until(() => progress.waiting === 1, 'the next poll');
      progress.give({ running: false, done: true, parsed: 1, total: 3, result: null, error: 'engine weg' });
      await page.locator('#importPct .err', { hasText: 'engine weg' }).waitFor();
      assert.equal(await page.locator('#importOverlay').isVisible(), true);
      assert.equal(await page.locator('#jobChip').isVisible(), false);
      assert.equal(await page.locator('#importClose').isVisible(), true);
      assert.equal(await page.locator('#importCancel').isVisible(), false);
      assert.equal(await page.locator('#importBackground').isVisible(), false);
      assert.equal(await page.locator('#starter').isDisabled(), false);
      assert.equal(await page.evaluate(() => window.__waited), 'fail');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('a poll without a readable answer is asked again; only the latest waitForJob settles', async () => {
    const progress = scriptedProgress();
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    backend.route('POST', '/api/openings/reclassify', () => ({ started: true }));
    // The job's first poll gets an answer that is no JSON; the reads of the
    // resume at load, before the job starts, reach the program.
    let broken = 1;
    await page.route(p.origin + '/api/openings/reclassify/progress', async (route) => {
      if (backend.callsTo('POST /api/openings/reclassify').length === 0) return route.fallback();
      if (broken > 0) {
        broken -= 1;
        return route.fulfill({ status: 200, contentType: 'application/json', body: 'kapot{' });
      }
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(await progress.handler()) });
    });
    try {
      await page.evaluate(() => {
        window.__settled = [];
        jobDialog.waitForJob().then((r) => window.__settled.push('eerste ' + r));
        jobDialog.waitForJob().then((r) => window.__settled.push('tweede ' + r));
        jobDialog.startReclassify();
      });
      await until(() => progress.waiting === 1, 'the poll after the unreadable one');
      assert.equal(broken, 0);
      assert.equal(await page.locator('#importPct .err').count(), 0);
      progress.give(finished({ cancelled: false, classified: 3, total: 4 }));
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.equal(await page.locator('#importPct').textContent(), '3 van 4 partijen herkend');
      await until(() => page.evaluate(() => window.__settled.length === 1), 'the wait settled');
      // Settlements run before the next task: a later one would show here.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.deepEqual(await page.evaluate(() => window.__settled), ['tweede done']);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  // What the chip shows when a job ends in the background, for every job
  // that may go there: its final title, a full bar and no text.
  it('the chip of every background job ends with that job\'s own title', async () => {
    const cases = [
      { start: 'eval', post: '/api/sacrifices/eval', route: '/api/sacrifices/eval/progress', result: { cancelled: false, sacrifice: 1, blunder: 0, unclear: 0 }, title: 'Evaluatie klaar' },
      { start: 'eval', post: '/api/sacrifices/eval', route: '/api/sacrifices/eval/progress', result: { cancelled: true, sacrifice: 0, blunder: 0, unclear: 0 }, title: 'Evaluatie gestopt' },
      { start: 'reclassify', post: '/api/openings/reclassify', route: '/api/openings/reclassify/progress', result: { cancelled: false, classified: 4, total: 4 }, title: 'Openingen herkend' },
      { start: 'reclassify', post: '/api/openings/reclassify', route: '/api/openings/reclassify/progress', result: { cancelled: true, classified: 1, total: 4 }, title: 'Herkenning gestopt' },
      { start: 'puzzles', post: '/api/sync/download', route: '/api/sync/download/progress', result: { archived: null }, title: 'Download klaar', heading: 'Puzzels downloaden' },
    ];
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    await afterResume(p);
    const { page } = p;
    // The chip's end is recorded as it happens: the download reloads the page soon after.
    const ends = [];
    await page.exposeFunction('__chipEnded', (c) => ends.push(c));
    try {
      for (const c of cases) {
        const progress = scriptedProgress();
        backend.route('POST', c.post, () => ({ started: true })).route('GET', c.route, progress.handler);
        await page.evaluate((start) => {
          const chip = document.getElementById('jobChip');
          const seen = new MutationObserver(() => {
            if (!chip.classList.contains('done')) return;
            seen.disconnect();
            window.__chipEnded({
              title: document.getElementById('jobChipTitle').textContent,
              pct: document.getElementById('jobChipPct').textContent,
              bar: document.getElementById('jobChipBar').style.width,
              shown: chip.classList.contains('show'),
            });
          });
          seen.observe(chip, { attributes: true });
          if (start === 'eval') jobDialog.startSacrificeEval({});
          else if (start === 'reclassify') jobDialog.startReclassify();
          else jobDialog.startDatabaseDownload(start);
        }, c.start);
        if (c.heading) assert.equal(await page.locator('#importTitle').textContent(), c.heading, c.title);
        await until(() => progress.waiting === 1, c.title + ': the first poll');
        progress.give(running(1, 4));
        await page.locator('#importBackground').click();
        await until(() => progress.waiting === 1, c.title + ': the next poll');
        progress.give(finished(c.result));
        await until(() => ends.length === cases.indexOf(c) + 1, c.title + ': the chip\'s end');
        assert.deepEqual(ends[ends.length - 1], { title: c.title, pct: '', bar: '100%', shown: true }, c.title);
      }
    } finally {
      await p.close();
    }
  });
});
