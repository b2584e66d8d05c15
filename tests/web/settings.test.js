// The Settings page's Database, Engines and Weergave tabs against the real
// program: the database list and its actions, the download offer read from
// a download server of the test's own (MAROLIN_SYNC_URL), the scan of a
// collection's download page served here, reference and own imports, the
// reclassification, the engine list with its changes and streamed setups,
// and the clock-times setting. Scripted answers stand in only where the
// program cannot be made to give them (a database not open yet, a network
// download that succeeds, a list that fails).
const { describe, it, after, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until: untilWithin, STOCKFISH } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');

// A loaded machine (the whole suite at once) can take seconds per step.
const until = (fn, what) => untilWithin(fn, what, 60000);

const FIXTURES = path.join(__dirname, 'fixtures');
const PGN = fs.readFileSync(path.join(FIXTURES, 'two-games.pgn'), 'utf8');

// ---- a web server of the test's own ----

// Answers every request with `respond(req)` -> { status, type, body }.
async function webServer(respond) {
  const server = http.createServer((req, res) => {
    const { status = 200, type = 'text/html; charset=utf-8', body = '' } = respond(req) || {};
    res.writeHead(status, { 'content-type': type });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: 'http://127.0.0.1:' + server.address().port,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(r);
      }),
  };
}

// The download server the program asks for its manifest; `manifest` is what
// it answers next (an object, or { status } for an HTTP failure).
let syncServer;
const sync = { manifest: { status: 404 } };

before(async () => {
  syncServer = await webServer((req) => {
    if (req.url !== '/manifest.json') return { status: 404, body: 'not found' };
    const m = sync.manifest;
    if (m && m.status) return { status: m.status, type: 'text/plain', body: 'nope' };
    return { type: 'application/json', body: JSON.stringify(m) };
  });
  // The program reads the download server's address from its environment.
  process.env.MAROLIN_SYNC_URL = syncServer.base;
});

after(async () => {
  await closeBrowser();
  if (syncServer) await syncServer.close();
});

// Messages the page put before the user (alert in a plain browser).
function recordMessages(page) {
  const messages = [];
  page.on('dialog', (d) => {
    messages.push(d.message());
    d.accept().catch(() => {});
  });
  return messages;
}

async function showSettings(page, tab = 'setDbTab') {
  await page.locator('nav .tab[data-page="settings"]').click();
  await page.locator('#' + tab).click();
}

const rowNames = (page) => page.locator('#dbManage .db-row .db-name b').allTextContents();

function rowOf(page, name) {
  return page.locator('#dbManage .db-row').filter({ has: page.locator('.db-name b', { hasText: new RegExp('^' + name + '$') }) });
}

async function confirm(page, yes) {
  await page.locator('#confirmOverlay.show').waitFor();
  const text = await page.locator('#confirmText').textContent();
  await page.locator(yes ? '#confirmYes' : '#confirmNo').click();
  await page.locator('#confirmOverlay.show').waitFor({ state: 'detached' });
  return text;
}

async function nameDialog(page, name) {
  await page.locator('#newDbOverlay.show').waitFor();
  await page.locator('#newDbName').fill(name);
  await page.locator('#newDbOk').click();
}

function loads(page) {
  const counter = { n: 0 };
  page.on('load', () => counter.n++);
  return counter;
}

// ---- the database list ----

describe('database list', () => {
  it('lists the databases with their actions, creates, renames and deletes collections', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page, backend } = p;
    const messages = recordMessages(page);
    try {
      await showSettings(page);
      await until(async () => (await rowNames(page)).length === 1, 'the list');
      assert.deepEqual(await rowNames(page), ['chess']);
      const main = rowOf(page, 'chess');
      assert.equal(await main.locator('.db-name').textContent(), 'chess referentie · actief');
      // The reference database is never renamed, deleted or exported.
      assert.deepEqual(await main.locator('button').allTextContents(), ['📦 archiveren', '🗑 verwijderen']);
      assert.deepEqual(await main.locator('button').evaluateAll((bs) => bs.map((b) => b.dataset.action)), ['archive-main', 'delete-main']);
      assert.equal(await main.locator('a').count(), 0);

      // "+ Nieuw": a collection joins the list; the active database stays.
      await page.locator('#newDbSettingsBtn').click();
      assert.equal(await page.locator('#newDbTitle').textContent(), 'Nieuwe database');
      await nameDialog(page, 'club <b>2024</b>');
      await page.locator('#newDbOverlay.show').waitFor({ state: 'detached' });
      await until(async () => (await rowNames(page)).length === 2, 'the new row');
      assert.deepEqual(await rowNames(page), ['chess', 'club__b_2024__b_']);
      assert.equal(await rowOf(page, 'chess').locator('.db-name').textContent(), 'chess referentie · actief');
      assert.equal(await page.locator('#dbSelect').inputValue(), 'chess');
      const club = rowOf(page, 'club__b_2024__b_');
      assert.deepEqual(await club.locator('button').allTextContents(), ['✎ hernoemen', '🗑 verwijderen']);
      assert.equal(await club.locator('a').textContent(), '⤓ PGN');
      assert.equal(await club.locator('a').getAttribute('href'), '/api/export?db=club__b_2024__b_');
      // Create errors stay in the dialog.
      await page.locator('#newDbSettingsBtn').click();
      await nameDialog(page, 'chess');
      await page.locator('#newDbMsg', { hasText: 'naam is gereserveerd' }).waitFor();
      await nameDialog(page, 'club__b_2024__b_');
      await page.locator('#newDbMsg', { hasText: 'database bestaat al' }).waitFor();
      await page.locator('#newDbClose').click();
      await p.shot('settings-db-list');

      // Rename: the same name closes without a request; a taken name keeps
      // the dialog open with the program's text; a new name renames.
      await page.locator('#newDbSettingsBtn').click();
      await nameDialog(page, 'second');
      await until(async () => (await rowNames(page)).length === 3, 'the second collection');
      const renames = () => backend.callsTo('POST /api/databases/rename').length;
      await rowOf(page, 'second').locator('button[data-action="rename"]').click();
      assert.equal(await page.locator('#newDbTitle').textContent(), 'Hernoem "second"');
      assert.equal(await page.locator('#newDbName').inputValue(), 'second');
      await page.locator('#newDbOk').click();
      await page.locator('#newDbOverlay.show').waitFor({ state: 'detached' });
      assert.equal(renames(), 0);
      await rowOf(page, 'second').locator('button[data-action="rename"]').click();
      await nameDialog(page, 'club__b_2024__b_');
      await page.locator('#newDbMsg', { hasText: 'doelnaam bestaat al' }).waitFor();
      assert.equal(await page.locator('#newDbOverlay').evaluate((el) => el.classList.contains('show')), true);
      await nameDialog(page, 'tweede');
      await page.locator('#newDbOverlay.show').waitFor({ state: 'detached' });
      await until(async () => (await rowNames(page)).includes('tweede'), 'the renamed row');
      assert.deepEqual(await rowNames(page), ['chess', 'club__b_2024__b_', 'tweede']);
      await until(async () => (await page.locator('#importTarget option').allTextContents()).includes('tweede'), 'the renamed target');

      // Delete: "Annuleren" sends nothing; yes deletes.
      const deletes = () => backend.callsTo('POST /api/databases/delete').length;
      await rowOf(page, 'tweede').locator('button[data-action="delete"]').click();
      assert.equal(await confirm(page, false), 'Database "tweede" definitief verwijderen? Het bestand wordt gewist.');
      assert.equal(deletes(), 0);
      await rowOf(page, 'tweede').locator('button[data-action="delete"]').click();
      await confirm(page, true);
      await until(async () => !(await rowNames(page)).includes('tweede'), 'the row gone');
      assert.deepEqual(await rowNames(page), ['chess', 'club__b_2024__b_']);
      assert.deepEqual(messages, []);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('reloads the page when the database shown in the navigation bar is renamed or deleted', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page } = p;
    try {
      const counter = loads(page);
      await showSettings(page);
      await page.locator('#newDbSettingsBtn').click();
      await nameDialog(page, 'eigen');
      await until(async () => (await rowNames(page)).includes('eigen'), 'the collection');
      // Show it: the selector switches and reloads.
      await page.locator('#dbSelect').selectOption('eigen');
      await until(() => counter.n === 1, 'the reload after selecting');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await showSettings(page);
      await until(async () => (await page.locator('#dbManage').textContent()).includes('eigen · actief'), 'eigen active');

      await rowOf(page, 'eigen').locator('button[data-action="rename"]').click();
      await nameDialog(page, 'mijn');
      await until(() => counter.n === 2, 'the reload after renaming');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#dbSelect').inputValue()) === 'mijn', 'the renamed database shown');

      await showSettings(page);
      await until(async () => (await rowNames(page)).includes('mijn'), 'the list');
      await rowOf(page, 'mijn').locator('button[data-action="delete"]').click();
      await confirm(page, true);
      await until(() => counter.n === 3, 'the reload after deleting');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#dbSelect').inputValue()) === 'chess', 'the main database shown');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('archives and empties the reference database after asking, and reports failures', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page, backend } = p;
    const messages = recordMessages(page);
    try {
      const counter = loads(page);
      await showSettings(page);
      await until(async () => (await rowNames(page)).length === 1, 'the list');
      await until(async () => (await page.locator('#stats3').textContent()).includes('2partijen'), 'the statistics');

      await rowOf(page, 'chess').locator('button[data-action="archive-main"]').click();
      assert.equal(
        await confirm(page, false),
        'Referentie-database "chess" archiveren? Het huidige bestand wordt opzij gezet (met datum in de naam) en je krijgt een lege database terug om opnieuw te importeren. Het gearchiveerde bestand blijft op schijf staan.',
      );
      assert.equal(backend.callsTo('POST /api/databases/archive-main').length, 0);
      await rowOf(page, 'chess').locator('button[data-action="archive-main"]').click();
      await confirm(page, true);
      await until(() => counter.n === 1, 'the reload after archiving');
      assert.equal(messages.length, 1);
      const [head, archived] = messages[0].split('\n');
      assert.equal(head, 'Gearchiveerd naar:');
      assert.match(archived, /\/archive\/chess-\d+\.zelk$/);
      assert.ok(fs.existsSync(archived), 'the archived file stays on disk');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#navstat').textContent()).startsWith('0 partijen'), 'an empty reference database');

      // Emptying: the question, then a reload.
      await showSettings(page);
      await until(async () => (await rowNames(page)).length === 1, 'the list again');
      await rowOf(page, 'chess').locator('button[data-action="delete-main"]').click();
      assert.equal(
        await confirm(page, true),
        'Referentie-database "chess" definitief verwijderen? Alle partijen gaan verloren en dit kan niet ongedaan gemaakt worden. Overweeg eerst "archiveren" als je het bestand wilt bewaren.',
      );
      await until(() => counter.n === 2, 'the reload after emptying');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('shows the fixed texts when a database action fails without a text of its own', async () => {
    const backend = Backend.bare();
    for (const route of ['create', 'rename', 'delete', 'archive-main', 'delete-main']) backend.route('POST', '/api/databases/' + route, () => fail(''));
    const p = await openPage({ mode: 'program', backend, program: { pgn: PGN } });
    const { page } = p;
    const messages = recordMessages(page);
    try {
      const collections = path.join(p.program.data, 'chess.collections');
      fs.mkdirSync(collections, { recursive: true });
      fs.writeFileSync(path.join(collections, 'x.zelk'), ''); // only listed, never opened
      await showSettings(page);
      await until(async () => (await rowNames(page)).length === 2, 'the list');

      await page.locator('#newDbSettingsBtn').click();
      await nameDialog(page, 'y');
      await page.locator('#newDbMsg', { hasText: 'kon niet aanmaken' }).waitFor();
      await page.locator('#newDbClose').click();
      await rowOf(page, 'x').locator('button[data-action="rename"]').click();
      await nameDialog(page, 'z');
      await page.locator('#newDbMsg', { hasText: 'kon niet hernoemen' }).waitFor();
      await page.locator('#newDbClose').click();

      const cases = [
        ['x', 'delete', 'kon niet verwijderen'],
        ['chess', 'archive-main', 'kon niet archiveren'],
        ['chess', 'delete-main', 'kon niet verwijderen'],
      ];
      for (const [name, action, text] of cases) {
        const before = messages.length;
        await rowOf(page, name).locator(`button[data-action="${action}"]`).click();
        await confirm(page, true);
        await until(() => messages.length === before + 1, 'the message of ' + action);
        assert.equal(messages[before], text, action);
      }
      assert.deepEqual(await rowNames(page), ['chess', 'x']);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- sizes ----

describe('formatSize', () => {
  it('reads bytes as whole megabytes below a gigabyte and as gigabytes with one decimal from there', async () => {
    const p = await openPage({ mode: 'program' });
    try {
      const cases = [
        [0, '0 MB'],
        [undefined, '0 MB'],
        [524287, '0 MB'],
        [524288, '1 MB'],
        [1048576, '1 MB'],
        [157286400, '150 MB'],
        [1073741823, '1024 MB'],
        [1073741824, '1.0 GB'],
        [1610612736, '1.5 GB'],
        [5368709120, '5.0 GB'],
      ];
      const got = await p.page.evaluate((cs) => cs.map(([b]) => formatSize(b)), cases);
      assert.deepEqual(got, cases.map(([, t]) => t));
    } finally {
      await p.close();
    }
  });
});

// ---- the download offer ----

describe('download offer', () => {
  it('reads the manifest into the two buttons and the availability line', async () => {
    const GB = 1073741824;
    const cases = [
      {
        what: 'both artifacts',
        manifest: { schema_version: 1, created: '2026-01-02T10:00:00Z', artifacts: { games: { file: 'g.zst', sha256: 'a', compressed_size: GB }, puzzles: { file: 'p.zst', sha256: 'b', compressed_size: 157286400 } } },
        info: 'bijgewerkt 2026-01-02',
        games: [true, '⤓ Games-database (1.0 GB)'],
        puzzles: [true, '⤓ Puzzels (150 MB)'],
      },
      {
        what: 'only puzzles, no date, no size',
        manifest: { schema_version: 1, artifacts: { puzzles: { file: 'p.zst', sha256: 'b' } } },
        info: '',
        games: [false, '⤓ Games-database'],
        puzzles: [true, '⤓ Puzzels (0 MB)'],
      },
      {
        what: 'only puzzles with a date',
        manifest: { schema_version: 1, created: '2026-03-04', artifacts: { puzzles: { file: 'p.zst', sha256: 'b', compressed_size: GB - 1 } } },
        info: 'bijgewerkt 2026-03-04',
        games: [false, '⤓ Games-database'],
        puzzles: [true, '⤓ Puzzels (1024 MB)'],
      },
      {
        what: 'no artifacts',
        manifest: { schema_version: 1, created: '2026-05-06T00:00:00Z' },
        info: 'bijgewerkt 2026-05-06 · nog niets beschikbaar op de server',
        games: [false, '⤓ Games-database'],
        puzzles: [false, '⤓ Puzzels'],
      },
      { what: 'no manifest (404)', manifest: { status: 404 }, info: 'nog niets beschikbaar op de server', games: [false, '⤓ Games-database'], puzzles: [false, '⤓ Puzzels'] },
      { what: 'a server failure (500)', manifest: { status: 500 }, info: 'niet beschikbaar (server onbereikbaar)', games: [false, '⤓ Games-database'], puzzles: [false, '⤓ Puzzels'] },
      {
        what: 'another schema',
        manifest: { schema_version: 2, artifacts: { games: { file: 'g.zst', sha256: 'a', compressed_size: 5 } } },
        info: 'schema-versie komt niet overeen (server: 2, app: 1) — werk de app bij',
        error: true,
        games: [false, '⤓ Games-database'],
        puzzles: [false, '⤓ Puzzels'],
      },
    ];
    const p = await openPage({ mode: 'program', wait: 'none' });
    const { page } = p;
    try {
      for (const c of cases) {
        sync.manifest = c.manifest;
        await page.reload();
        await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
        await until(async () => (await page.locator('#syncInfo').textContent()) !== 'beschikbaarheid laden…', 'the offer: ' + c.what);
        const info = page.locator('#syncInfo');
        assert.equal(await info.textContent(), c.info, c.what);
        assert.equal(await info.evaluate((el) => el.classList.contains('err')), !!c.error, c.what);
        for (const [id, [enabled, text]] of [['#syncGamesBtn', c.games], ['#syncPuzzlesBtn', c.puzzles]]) {
          assert.equal(await page.locator(id).isEnabled(), enabled, c.what + ' ' + id);
          assert.equal(await page.locator(id).textContent(), text, c.what + ' ' + id);
        }
        if (c.what === 'only puzzles with a date') {
          await showSettings(page);
          await p.shot('settings-db-download-offer');
        }
      }
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('asks before a download and follows it in the job dialog', async () => {
    sync.manifest = { schema_version: 1, artifacts: { games: { file: 'games.zst', sha256: 'a', compressed_size: 2048 }, puzzles: { file: 'puzzles.zst', sha256: 'b', compressed_size: 2048 } } };
    const p = await openPage({ mode: 'program' });
    const { page, backend } = p;
    try {
      await showSettings(page);
      await page.locator('#syncGamesBtn:enabled').waitFor();
      await page.locator('#syncPuzzlesBtn').click();
      assert.equal(await confirm(page, false), 'De puzzels-database downloaden en je huidige puzzels vervangen?');
      await page.locator('#syncGamesBtn').click();
      assert.equal(
        await confirm(page, false),
        'De games-database downloaden en je huidige referentie-database vervangen? Bestaande partijen worden overschreven.',
      );
      assert.equal(backend.callsTo('POST /api/sync/download').length, 0);

      await page.locator('#syncGamesBtn').click();
      await confirm(page, true);
      await page.locator('#importOverlay.show').waitFor();
      assert.equal(await page.locator('#importTitle').textContent(), 'Database downloaden');
      assert.deepEqual(backend.callsTo('POST /api/sync/download').map((c) => c.body), [{ artifact: 'games' }]);
      // The file is not on the server: the job's failure ends in the dialog
      // and the button is free again.
      await page.locator('#importPct .err').waitFor();
      assert.match(await page.locator('#importPct').textContent(), /404/);
      assert.equal(await page.locator('#syncGamesBtn').isEnabled(), true);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('asks again for the offer once the database is open when the first request came too early', async () => {
    const status = { ready: false };
    const backend = new Backend()
      .route('GET', '/api/db-status', () => ({ ready: status.ready, progress: null, error: null }))
      .route('GET', '/api/databases', () => ({ databases: ['chess'], active: 'chess', main: 'chess' }))
      .route('GET', '/api/sync/manifest', () => {
        if (!status.ready) fail('db gesloten');
        return { schema_version: 1, created: '2026-07-08', artifacts: { games: { compressed_size: 3 * 1048576 } } };
      });
    const p = await openPage({ mode: 'desktop', backend, wait: 'none' });
    const { page } = p;
    try {
      await page.locator('#syncInfo', { hasText: 'niet beschikbaar (server onbereikbaar)' }).waitFor({ state: 'attached' });
      assert.equal(backend.callsTo('GET /api/sync/manifest').length, 1);
      status.ready = true;
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await page.locator('#syncInfo', { hasText: 'bijgewerkt 2026-07-08' }).waitFor({ state: 'attached' });
      assert.equal(await page.locator('#syncGamesBtn').textContent(), '⤓ Games-database (3 MB)');
      assert.equal(await page.locator('#syncGamesBtn').isEnabled(), true);
      // Once answered, the offer is not asked for again.
      await page.evaluate(() => refreshImportTargets());
      assert.equal(backend.callsTo('GET /api/sync/manifest').length, 2);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
