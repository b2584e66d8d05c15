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
const { execFileSync } = require('node:child_process');
const { openPage, closeBrowser, until: untilWithin, STOCKFISH, TOOL } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');
const { writeEngine } = require('./helpers/engines');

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
      // A download link cannot send a header: the token goes in its address.
      const token = new URL(p.program.url).searchParams.get('token');
      assert.equal(await club.locator('a').getAttribute('href'), '/api/export?db=club__b_2024__b_&token=' + token);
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

describe('another database file', () => {
  it('opens a chosen database file in the desktop and reports a file that does not open', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-other-'));
    const other = path.join(dir, 'andere.zelk');
    execFileSync(TOOL, ['import', other, path.join(FIXTURES, 'annotated.pgn'), '--quiet'], { stdio: ['ignore', 'ignore', 'pipe'] });
    const broken = path.join(dir, 'kapot.zelk');
    fs.writeFileSync(broken, 'geen database');
    const p = await openPage({ mode: 'program', program: { pgn: PGN, desktop: true } });
    const { page, backend } = p;
    try {
      const counter = loads(page);
      await page.evaluate(() => {
        const open = window.__MAROLIN__.dialog.open;
        window.__MAROLIN__.dialog.open = (o) => {
          window.__lastOpen = o;
          return open(o);
        };
      });
      await showSettings(page);
      assert.equal(await page.locator('#openDbFileRow').isVisible(), true);
      // No choice: nothing happens.
      await page.locator('#openDbFileBtn').click();
      await until(() => page.evaluate(() => window.__lastOpen !== undefined), 'the file dialog');
      assert.deepEqual(await page.evaluate(() => window.__lastOpen), {
        title: 'Marolin database openen',
        multiple: false,
        filters: [{ name: 'Marolin Database', extensions: ['zelk'] }],
      });
      assert.equal(await page.locator('#openDbFileStatus').textContent(), '');
      assert.equal(backend.callsTo('open_database').length, 0);

      await page.evaluate((f) => (window.__shimNextOpen = f), broken);
      await page.locator('#openDbFileBtn').click();
      await page.locator('#openDbFileStatus', { hasText: 'fout: ' }).waitFor();
      assert.match(await page.locator('#openDbFileStatus').textContent(), /^fout: .+/);
      assert.equal(counter.n, 0);

      await page.evaluate((f) => (window.__shimNextOpen = f), other);
      await page.locator('#openDbFileBtn').click();
      await page.locator('#openDbFileStatus', { hasText: 'geladen — pagina wordt herladen…' }).waitFor();
      await until(() => counter.n === 1, 'the reload');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#dbSelect').inputValue()) === 'andere', 'the other database shown');
      await until(async () => (await page.locator('#navstat').textContent()).startsWith('4 partijen'), 'its statistics');
      await p.assertClean();
    } finally {
      await p.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('offers the file only in the desktop', async () => {
    const p = await openPage({ mode: 'program' });
    try {
      await showSettings(p.page);
      assert.equal(await p.page.locator('#openDbFileRow').isHidden(), true);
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
        // The first request may meet the database still opening and be asked
        // again once it is ready: wait for the offer this case ends in.
        await until(async () => (await page.locator('#syncInfo').textContent()) === c.info, 'the offer: ' + c.what).catch(() => {});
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
      await until(() => backend.callsTo('POST /api/sync/download').length === 1, 'the download start');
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

  it('asks again for the offer and the list once the database is open when the first requests came too early', async () => {
    const status = { ready: false };
    const backend = new Backend()
      .route('GET', '/api/db-status', () => ({ ready: status.ready, progress: null, error: null }))
      .route('GET', '/api/databases', () => {
        if (!status.ready) fail('db gesloten');
        return { databases: ['chess', 'eigen'], active: 'chess', main: 'chess' };
      })
      .route('GET', '/api/sync/manifest', () => {
        if (!status.ready) fail('db gesloten');
        return { schema_version: 1, created: '2026-07-08', artifacts: { games: { compressed_size: 3 * 1048576 } } };
      });
    const p = await openPage({ mode: 'desktop', backend, wait: 'none' });
    const { page } = p;
    try {
      await page.locator('#syncInfo', { hasText: 'niet beschikbaar (server onbereikbaar)' }).waitFor({ state: 'attached' });
      assert.equal(backend.callsTo('GET /api/sync/manifest').length, 1);
      assert.equal(await page.locator('#dbManage').textContent(), 'laden…');
      status.ready = true;
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await page.locator('#syncInfo', { hasText: 'bijgewerkt 2026-07-08' }).waitFor({ state: 'attached' });
      assert.equal(await page.locator('#syncGamesBtn').textContent(), '⤓ Games-database (3 MB)');
      assert.equal(await page.locator('#syncGamesBtn').isEnabled(), true);
      await until(async () => (await page.locator('#dbManage .db-row').count()) === 2, 'the database list');
      // Once answered, the offer is not asked for again.
      await page.evaluate(() => refreshImportTargets());
      assert.equal(backend.callsTo('GET /api/sync/manifest').length, 2);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- the reference collection ----

describe('reference collection', () => {
  const PAGE = [
    '<h3 class="ptitle">OTB 1900-1949</h3><a data-downloadurl="https://mega.example/a">x</a>',
    '<h3 class="ptitle">OTB Elite &#8211; 2024</h3><a data-downloadurl="https://mega.example/b?k=1&amp;x=2">x</a>',
    '<h3 class="ptitle">Online 2020</h3><a data-downloadurl="https://mega.example/c">x</a>',
    '<h3 class="ptitle">My OTB Elite picks</h3><a data-downloadurl="https://mega.example/d">x</a>',
    '<h3 class="ptitle">OTB 1900-1949 deel 2</h3><a data-downloadurl="javascript:window.__pwned=1">x</a>',
    '<h3 class="ptitle">OTB 0001-1899 &lt;img src=x&gt;</h3><a data-downloadurl="https://mega.example/e">x</a>',
  ].join('\n');

  it('scans the download page into the base periods and the others, and links only web addresses', async () => {
    const web = await webServer((req) => ({ body: req.url === '/leeg' ? '<html>niets</html>' : PAGE }));
    const p = await openPage({ mode: 'program' });
    const { page, backend } = p;
    const messages = recordMessages(page);
    try {
      await showSettings(page);
      assert.equal(await page.locator('#lumbraUrl').inputValue(), 'https://lumbrasgigabase.com/en/download-in-pgn-format-en/');
      assert.equal(await page.locator('#lumbraList').isHidden(), true);
      // An empty field asks for an address and sends nothing.
      await page.locator('#lumbraUrl').fill('   ');
      await page.locator('#lumbraScanBtn').click();
      await until(() => messages.length === 1, 'the message');
      assert.deepEqual(messages, ['Vul de Lumbra download-pagina in.']);
      assert.equal(backend.callsTo('GET /api/lumbra/scan').length, 0);

      await page.locator('#lumbraUrl').fill(' ' + web.base + '/downloads ');
      await page.locator('#lumbraScanBtn').click();
      await page.locator('#lumbraList .lumbra-head').first().waitFor();
      assert.equal(backend.callsTo('GET /api/lumbra/scan')[0].query.get('url'), web.base + '/downloads');
      const items = await page.locator('#lumbraList > div').evaluateAll((els) =>
        els.map((el) => (el.classList.contains('lumbra-head') ? '# ' + el.textContent : el.firstChild.textContent)),
      );
      assert.deepEqual(items, [
        '# Basis aanbevolen om mee te beginnen',
        'OTB Elite – 2024',
        'OTB 1900-1949',
        'OTB 0001-1899 <img src=x>',
        '# Overige periodes',
        'Online 2020',
        'My OTB Elite picks',
      ]);
      const links = await page.locator('#lumbraList a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.title]));
      assert.deepEqual(links, [
        ['⬇ Download', 'https://mega.example/b?k=1&x=2', '_blank', 'Download via MEGA'],
        ['⬇ Download', 'https://mega.example/a', '_blank', 'Download via MEGA'],
        ['⬇ Download', 'https://mega.example/e', '_blank', 'Download via MEGA'],
        ['⬇ Download', 'https://mega.example/c', '_blank', 'Download via MEGA'],
        ['⬇ Download', 'https://mega.example/d', '_blank', 'Download via MEGA'],
      ]);
      assert.equal(await page.locator('#lumbraScanBtn').textContent(), 'Scan downloads');
      assert.equal(await page.locator('#lumbraScanBtn').isEnabled(), true);
      await page.locator('#lumbraList').scrollIntoViewIfNeeded();
      await p.shot('settings-db-collection-scan');

      // A page without downloads, and an address the program refuses.
      await page.locator('#lumbraUrl').fill(web.base + '/leeg');
      await page.locator('#lumbraScanBtn').click();
      await page.locator('#lumbraList', { hasText: 'Geen downloads gevonden op die pagina.' }).waitFor();
      await page.locator('#lumbraUrl').fill('ftp://example.org/x');
      await page.locator('#lumbraScanBtn').click();
      await page.locator('#lumbraList .err', { hasText: 'ongeldige URL' }).waitFor();
      assert.equal(await page.locator('#lumbraScanBtn').isEnabled(), true);

      // The last address scanned comes back after a reload.
      await page.reload();
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#lumbraUrl').inputValue(), 'ftp://example.org/x');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.assertClean();
    } finally {
      await p.close();
      await web.close();
    }
  });

  it('keeps the order of entries with the same prefix and shows an address that is no web address as text only', async () => {
    const downloads = [
      { label: 'Correspondentie', url: 'https://mega.example/1' },
      { label: 'OTB 0001-1899', url: 'https://mega.example/2' },
      { label: 'OTB Elite 2', url: 'https://mega.example/3' },
      { label: 'OTB Elite 1', url: 'javascript:window.__pwned=1' },
      { label: 'OTB 1950-1969', url: 'https://mega.example/4' },
    ];
    const backend = Backend.bare().route('GET', '/api/lumbra/scan', () => ({ downloads }));
    const p = await openPage({ mode: 'program', backend });
    const { page } = p;
    try {
      await showSettings(page);
      await page.locator('#lumbraScanBtn').click();
      await page.locator('#lumbraList .lumbra-head').first().waitFor();
      const rows = await page.locator('#lumbraList > div').evaluateAll((els) =>
        els.map((el) => (el.classList.contains('lumbra-head') ? '# ' + el.firstChild.textContent : [el.firstChild.textContent, el.querySelector('a') ? el.querySelector('a').getAttribute('href') : el.lastChild.textContent])),
      );
      assert.deepEqual(rows, [
        '# Basis',
        ['OTB Elite 2', 'https://mega.example/3'],
        ['OTB Elite 1', 'javascript:window.__pwned=1'],
        ['OTB 1950-1969', 'https://mega.example/4'],
        ['OTB 0001-1899', 'https://mega.example/2'],
        '# Overige periodes',
        ['Correspondentie', 'https://mega.example/1'],
      ]);
      assert.equal(await page.locator('#lumbraList a[href^="javascript"]').count(), 0);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- imports and reclassification ----

describe('imports', () => {
  it('imports into a new database only with a name, then opens it; the reference file always goes to the main database', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN, desktop: true } });
    const { page, backend } = p;
    try {
      const counter = loads(page);
      // Count the file dialogs the page opens.
      const countDialogs = () =>
        page.evaluate(() => {
          window.__opened = 0;
          const open = window.__MAROLIN__.dialog.open;
          window.__MAROLIN__.dialog.open = (o) => {
            window.__opened += 1;
            window.__lastOpen = o;
            return open(o);
          };
        });
      await countDialogs();
      await showSettings(page);
      const target = page.locator('#importTarget');
      await until(async () => (await target.locator('option').count()) === 2, 'the targets');
      assert.deepEqual(await target.locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])), [
        ['chess', 'chess'],
        ['__new__', '➕ nieuwe database…'],
      ]);
      assert.equal(await target.inputValue(), 'chess');
      assert.equal(await page.locator('#importNewName').isHidden(), true);
      assert.equal(await page.locator('#mainDbName').textContent(), 'chess');
      assert.equal(await page.locator('#mainDbName2').textContent(), 'chess');
      await target.selectOption('__new__');
      assert.equal(await page.locator('#importNewName').isVisible(), true);
      await target.selectOption('chess');
      assert.equal(await page.locator('#importNewName').isHidden(), true);

      // A new database without a name never opens the file dialog.
      await target.selectOption('__new__');
      await page.locator('#importNewName').fill('  ');
      await page.locator('#importbtn').click();
      assert.equal(await page.locator('#importstatus').textContent(), 'Geef een naam voor de nieuwe database.');
      assert.equal(await page.evaluate(() => window.__opened), 0);

      // With a name: the file dialog, then the import into a new database.
      await page.locator('#importNewName').fill('Nieuwe partijen');
      // A late refresh of the targets keeps the choice being typed.
      await page.evaluate(() => callView('imports', 'refreshImportTargets'));
      assert.equal(await target.inputValue(), '__new__');
      assert.equal(await page.locator('#importNewName').inputValue(), 'Nieuwe partijen');
      assert.equal(await page.locator('#importNewName').isVisible(), true);
      await page.evaluate((f) => (window.__shimNextOpen = f), path.join(FIXTURES, 'annotated.pgn'));
      await page.locator('#importbtn').click();
      await page.locator('#importOverlay.show').waitFor();
      assert.deepEqual(await page.evaluate(() => window.__lastOpen), { multiple: false, filters: [{ name: 'PGN / 7z', extensions: ['pgn', 'gz', '7z'] }] });
      await until(() => backend.callsTo('import_file').length === 1, 'the import command');
      assert.deepEqual(backend.callsTo('import_file').map((c) => c.args), [
        { path: path.join(FIXTURES, 'annotated.pgn'), db: 'Nieuwe partijen', create: true, book: false },
      ]);
      await page.locator('#importView').waitFor();
      // Done: the line says what was imported where, no longer "importeren…".
      assert.equal(await page.locator('#importFile').textContent(), 'annotated.pgn → “Nieuwe partijen”');
      assert.equal(await page.locator('#importbtn').isEnabled(), true);
      // The lists follow the finished import, and the choice starts afresh.
      await until(async () => (await target.locator('option').allTextContents()).includes('Nieuwe_partijen'), 'the new target');
      assert.equal(await target.inputValue(), 'chess');
      assert.equal(await page.locator('#importNewName').isHidden(), true);
      await until(async () => (await rowNames(page)).includes('Nieuwe_partijen'), 'the new row');
      // The desktop window saves no downloads: no export link.
      assert.deepEqual(await rowOf(page, 'Nieuwe_partijen').locator('button').allTextContents(), ['✎ hernoemen', '🗑 verwijderen']);
      assert.equal(await rowOf(page, 'Nieuwe_partijen').locator('a').count(), 0);
      assert.equal(await page.locator('#importView').textContent(), 'Open “Nieuwe_partijen”');

      // "Open": the page reloads onto the new database, and stays there.
      await page.locator('#importView').click();
      await until(() => counter.n === 1, 'the reload');
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#navstat').textContent()).startsWith('4 partijen'), 'the statistics');
      // The selector is filled from its own answer, which may come after the statistics.
      await until(async () => (await page.locator('#dbSelect').inputValue()) === 'Nieuwe_partijen', 'the selector');
      assert.equal(counter.n, 1);

      // The reference file goes into the main database, whatever is shown.
      await countDialogs();
      await showSettings(page);
      await until(async () => (await page.locator('#mainDbName2').textContent()) === 'chess', 'the main name');
      await page.evaluate(() => (window.__shimNextOpen = null));
      await page.locator('#refFileBtn').click();
      await until(() => page.evaluate(() => window.__opened === 1), 'the file dialog');
      await page.locator('#refFileBtn:enabled').waitFor();
      assert.equal(backend.callsTo('import_file').length, 1);
      await page.evaluate((f) => (window.__shimNextOpen = f), path.join(FIXTURES, 'two-games.pgn'));
      // Two games import quickly: note what the dialog said when the button came back.
      await page.evaluate(() => {
        window.__refEnabledAt = null;
        const button = document.getElementById('refFileBtn');
        new MutationObserver(() => {
          if (!button.disabled && window.__refEnabledAt === null)
            window.__refEnabledAt = document.getElementById('importDone').textContent;
        }).observe(button, { attributes: true, attributeFilter: ['disabled'] });
      });
      await page.locator('#refFileBtn').click();
      await page.locator('#importOverlay.show').waitFor();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      await page.locator('#refFileBtn:enabled').waitFor();
      // The button stayed disabled until the import had ended.
      assert.match(await page.evaluate(() => window.__refEnabledAt), /^Klaar\./);
      assert.deepEqual(backend.callsTo('import_file')[1].args, { path: path.join(FIXTURES, 'two-games.pgn'), db: 'chess', create: false, book: false });
      assert.match(await page.locator('#importPct').textContent(), /partijen geïmporteerd in “chess”$/);
      await p.shot('settings-db-import-done');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('uploads files in a plain browser, one after another, and imports an address into the main database', async () => {
    const web = await webServer(() => ({ type: 'application/x-chess-pgn', body: PGN }));
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page, backend } = p;
    const messages = recordMessages(page);
    try {
      await showSettings(page);
      await until(async () => (await page.locator('#importTarget option').count()) === 2, 'the targets');

      // Own import into a new database.
      await page.locator('#importTarget').selectOption('__new__');
      await page.locator('#importNewName').fill('club & co');
      const chooser = page.waitForEvent('filechooser');
      await page.locator('#importbtn').click();
      await (await chooser).setFiles(path.join(FIXTURES, 'two-games.pgn'));
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.deepEqual(backend.callsTo('POST /api/import').map((c) => c.path), ['/api/import?db=club%20%26%20co&create=1']);
      await until(async () => (await rowNames(page)).includes('club___co'), 'the new row');
      await page.locator('#importClose').click();

      // "⤓ PGN" saves the collection's games as a PGN file.
      const download = page.waitForEvent('download');
      await rowOf(page, 'club___co').locator('a').click();
      const saved = await download;
      assert.equal(saved.suggestedFilename(), 'club___co.pgn');
      const text = fs.readFileSync(await saved.path(), 'utf8');
      assert.ok(text.startsWith('[Event "Clubkampioenschap <img src=x onerror=\\"window.__pwned=1\\">"]\n[Site "Utrecht"]\n'), text);
      assert.ok(text.includes('[Black "O\'Brien, \\"Sam\\""]\n[Result "1-0"]\n\n1. e4 {Koning\'s pion <b>vet</b>} 1... e5 2. Nf3'), text);
      assert.ok(text.includes('(3... Nf6 4. O-O)'), text);
      assert.ok(text.endsWith('4. e3 O-O 1/2-1/2\n'), text);

      // Two reference files, one after another, each into the main database.
      const files = page.waitForEvent('filechooser');
      await page.locator('#refFileBtn').click();
      await (await files).setFiles([path.join(FIXTURES, 'two-games.pgn'), path.join(FIXTURES, 'annotated.pgn')]);
      await until(() => backend.callsTo('POST /api/import').length === 3, 'the second upload');
      await page.locator('#importFile', { hasText: 'Bestand 2 van 2: annotated.pgn (' }).waitFor();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.match(await page.locator('#importFile').textContent(), /^Bestand 2 van 2: annotated\.pgn \(0\.0 MB\) → “chess”$/);
      assert.deepEqual(backend.callsTo('POST /api/import').slice(1).map((c) => c.path), ['/api/import?db=chess', '/api/import?db=chess']);
      await page.locator('#importClose').click();

      // An address: nothing without one; with one, into the main database,
      // after which the statistics of the shown database follow.
      await page.locator('#refUrlBtn').click();
      await until(() => messages.length === 1, 'the message');
      assert.deepEqual(messages, ['Plak een directe link naar een .pgn / .pgn.gz bestand.']);
      assert.equal(backend.callsTo('POST /api/import/url').length, 0);
      await page.locator('#refUrl').fill(web.base + '/games.pgn');
      await page.locator('#refUrlBtn').click();
      await page.locator('#importDone', { hasText: 'Klaar.' }).waitFor();
      assert.deepEqual(backend.callsTo('POST /api/import/url').map((c) => c.body), [{ url: web.base + '/games.pgn', db: 'chess' }]);
      await until(async () => (await page.locator('#navstat').textContent()).startsWith('10 partijen'), 'the statistics after the import');
      await p.assertClean();
    } finally {
      await p.close();
      await web.close();
    }
  });

  it('stops a series of uploads at the first that does not end done', async () => {
    const backend = Backend.bare().route('POST', '/api/import', () => fail('kapot'));
    const p = await openPage({ mode: 'program', backend, program: { pgn: PGN } });
    const { page } = p;
    try {
      await showSettings(page);
      const files = page.waitForEvent('filechooser');
      await page.locator('#refFileBtn').click();
      await (await files).setFiles([path.join(FIXTURES, 'two-games.pgn'), path.join(FIXTURES, 'annotated.pgn')]);
      await page.locator('#importPct .err', { hasText: 'kapot' }).waitFor();
      // A next upload would open the dialog again at once (after the
      // pending promise jobs, which a timer waits out).
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.match(await page.locator('#importFile').textContent(), /^Bestand 1 van 2: two-games\.pgn \(0\.0 MB\) → “chess”$/);
      assert.equal(await page.locator('#importPct').textContent(), 'kapot');
      assert.equal(backend.callsTo('POST /api/import').length, 1);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('reclassifies the openings of the active database and reports the count', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page } = p;
    try {
      await showSettings(page);
      await page.locator('#reclassifyBtn').click();
      await page.locator('#importOverlay.show').waitFor();
      assert.equal(await page.locator('#importTitle').textContent(), 'Openingen herkennen');
      await page.locator('#reclassifyMsg', { hasText: 'herkend.' }).waitFor();
      assert.equal(await page.locator('#reclassifyMsg').textContent(), '2 van 2 partijen herkend.');
      assert.equal(await page.locator('#reclassifyBtn').isEnabled(), true);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- engines ----

// A folder with two working engines under our own paths (links to the
// system's Stockfish), one of them in a folder named "Leela", and a
// network file.
function engineFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-engines-'));
  fs.mkdirSync(path.join(dir, 'Leela'));
  fs.symlinkSync(STOCKFISH, path.join(dir, 'sf'));
  fs.symlinkSync(STOCKFISH, path.join(dir, 'Leela', 'engine'));
  fs.writeFileSync(path.join(dir, 'net.pb.gz'), 'net');
  return dir;
}

const engineNames = (page) => page.locator('#engineList .engine-row .engine-head b').allTextContents();

// A fake Leela that takes a network file, as lc0 declares it; without the
// declaration it is an engine that takes none.
const LEELA_DECLARES = 'option name WeightsFile type string default <autodiscover>\n';
const LEELA_PLAYS = 'fen *\nbestmove e2e4\n';

describe('engines', () => {
  it('lists the engines with the active one, a network field for Leela and the engines found on the system', async () => {
    const dir = engineFolder();
    const leela = writeEngine('Leela', { fake: LEELA_DECLARES + LEELA_PLAYS });
    const engines = [
      { name: 'SF', path: path.join(dir, 'sf') },
      { name: 'Net', path: leela.engine },
    ];
    const p = await openPage({ mode: 'program', program: { engines } });
    const { page, backend } = p;
    try {
      // Home starts its first engine; the tab then shows it as the active one.
      await until(() => page.evaluate(async () => (await apiGet('/api/engines')).active === 'SF'), 'the running engine');
      await showSettings(page, 'setEngTab');
      await until(async () => (await page.locator('#engineList').textContent()).includes('(actief)'), 'the active engine');
      assert.deepEqual(await engineNames(page), ['SF', 'Net']);
      const heads = await page.locator('#engineList .engine-head').allTextContents();
      assert.deepEqual(heads, ['SF (actief)', 'Net']);
      assert.deepEqual(await page.locator('#engineList .engine-path').allTextContents(), [engines[0].path, engines[1].path]);
      // Only the engine in the Leela folder gets the network field.
      assert.equal(await page.locator('#engineList .engine-net').count(), 1);
      const field = page.locator('#engineList .engine-net input');
      assert.equal(await field.getAttribute('placeholder'), 'netwerk-bestand (.pb.gz) — leeg = standaard');
      assert.equal(await field.inputValue(), '');
      assert.equal(
        await page.locator('#engineList .engine-net .hint').textContent(),
        '↑ lc0: pad naar een sterker netwerk van lczero.org. Leeg laten = het meegeleverde standaard-netwerk.',
      );
      assert.equal(await page.locator('#engineList .engine-found').textContent(), 'Op je systeem gevonden:');
      const found = page.locator('#engineList .engine-found ~ .engine-row');
      assert.equal(await found.locator('.mono').textContent(), STOCKFISH);
      await p.shot('settings-engines');

      // Linking a network file: a missing file, one the engine does not
      // take (it declares no network option), one it takes, none.
      const setopts = () => backend.callsTo('POST /api/engines/setopt').map((c) => c.body);
      await field.fill(' /nope/net.pb.gz ');
      await page.locator('#engineList .engine-net button').click();
      await page.locator('#engineMsg.err', { hasText: 'bestand bestaat niet: /nope/net.pb.gz' }).waitFor();
      const list = fs.readFileSync(path.join(p.program.data, 'engines.json'));
      fs.writeFileSync(path.join(leela.dir, 'script'), LEELA_PLAYS);
      await field.fill(path.join(dir, 'net.pb.gz'));
      await page.locator('#engineList .engine-net button').click();
      const refused = 'WeightsFile=' + path.join(dir, 'net.pb.gz') + ': de engine kent deze optie niet';
      await page.locator('#engineMsg.err', { hasText: refused }).waitFor();
      assert.equal(await page.locator('#engineMsg').textContent(), refused);
      assert.deepEqual(fs.readFileSync(path.join(p.program.data, 'engines.json')), list);
      await p.shot('settings-engines-refused');
      fs.writeFileSync(path.join(leela.dir, 'script'), LEELA_DECLARES + LEELA_PLAYS);
      await page.locator('#engineList .engine-net button').click();
      await page.locator('#engineMsg', { hasText: 'netwerk gekoppeld — engine herstart.' }).waitFor();
      await until(async () => (await page.locator('#engineList .engine-net input').inputValue()) === path.join(dir, 'net.pb.gz'), 'the linked file');
      await page.locator('#engineList .engine-net input').fill('');
      await page.locator('#engineList .engine-net button').click();
      await page.locator('#engineMsg', { hasText: 'standaard-netwerk hersteld.' }).waitFor();
      assert.deepEqual(setopts(), [
        { engine: 'Net', name: 'WeightsFile', value: '/nope/net.pb.gz' },
        { engine: 'Net', name: 'WeightsFile', value: path.join(dir, 'net.pb.gz') },
        { engine: 'Net', name: 'WeightsFile', value: path.join(dir, 'net.pb.gz') },
        { engine: 'Net', name: 'WeightsFile', value: '' },
      ]);
      const stored = JSON.parse(fs.readFileSync(path.join(p.program.data, 'engines.json'), 'utf8'));
      assert.deepEqual(stored.find((e) => e.name === 'Net').options || [], []);

      // The engine found on the system joins the list, and Home's choice.
      await found.locator('button').click();
      await until(async () => (await engineNames(page)).includes('Stockfish'), 'the added engine');
      assert.deepEqual(await engineNames(page), ['SF', 'Net', 'Stockfish']);
      assert.equal(await page.locator('#engineList .engine-found').count(), 0);
      await until(() => page.evaluate(() => [...$('engineSel').options].some((o) => o.value === 'Stockfish')), "Home's engine list");
      await p.assertClean();
    } finally {
      await p.close();
      fs.rmSync(dir, { recursive: true, force: true });
      fs.rmSync(leela.dir, { recursive: true, force: true });
    }
  });

  it('adds an engine by name and path, refusing what the program refuses', async () => {
    const dir = engineFolder();
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'SF', path: path.join(dir, 'sf') }] } });
    const { page, backend } = p;
    try {
      await showSettings(page, 'setEngTab');
      await until(async () => (await engineNames(page)).length === 1, 'the list');
      const add = async (name, enginePath) => {
        await page.locator('#engineName').fill(name);
        await page.locator('#enginePath').fill(enginePath);
        await page.locator('#engineSave').click();
      };
      const msg = page.locator('#engineMsg');
      const cases = [
        ['', '/usr/games/stockfish', 'naam en pad verplicht', true],
        ['  ', '  ', 'naam en pad verplicht', true],
        ['X', '/nope/engine', 'pad bestaat niet: /nope/engine', true],
        // A plain file and a folder: refused when added, not at the first start.
        ['X', path.join(dir, 'net.pb.gz'), 'geen uitvoerbaar bestand: ' + path.join(dir, 'net.pb.gz'), true],
        ['X', path.join(dir, 'Leela'), 'geen uitvoerbaar bestand: ' + path.join(dir, 'Leela'), true],
      ];
      for (const [name, enginePath, text, err] of cases) {
        await msg.evaluate((el) => (el.textContent = ''));
        await add(name, enginePath);
        await page.locator('#engineMsg', { hasText: text }).waitFor();
        assert.equal(await msg.evaluate((el) => el.classList.contains('err')), err, text);
      }
      assert.deepEqual(backend.callsTo('POST /api/engines/add').map((c) => c.body), [
        { name: 'X', path: '/nope/engine' },
        { name: 'X', path: path.join(dir, 'net.pb.gz') },
        { name: 'X', path: path.join(dir, 'Leela') },
      ]);
      await p.shot('settings-engine-not-executable');
      assert.deepEqual(await engineNames(page), ['SF']);
      assert.equal(await page.locator('#engineName').inputValue(), 'X');

      // A name already listed: accepted, the list stays as it was.
      await add('SF', STOCKFISH);
      await page.locator('#engineMsg', { hasText: 'toegevoegd.' }).waitFor();
      assert.deepEqual(await engineNames(page), ['SF']);
      assert.deepEqual(await page.locator('#engineList .engine-path').allTextContents(), [path.join(dir, 'sf')]);
      assert.deepEqual([await page.locator('#engineName').inputValue(), await page.locator('#enginePath').inputValue()], ['', '']);

      await add(' Tweede ', ' ' + path.join(dir, 'Leela', 'engine') + ' ');
      await until(async () => (await engineNames(page)).length === 2, 'the new engine');
      assert.deepEqual(await engineNames(page), ['SF', 'Tweede']);
      assert.equal(await page.locator('#engineList .engine-net').count(), 1);
      await until(() => page.evaluate(() => [...$('engineSel').options].some((o) => o.value === 'Tweede')), "Home's engine list");
      await p.assertClean();
    } finally {
      await p.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('sets up Stockfish through its stream, showing the log and the result', async () => {
    const p = await openPage({ mode: 'program', program: { engines: [] } });
    const { page } = p;
    try {
      await showSettings(page, 'setEngTab');
      const button = page.locator('#settings-eng button[data-install="stockfish"]');
      await button.click();
      await page.locator('#installMsg .install-log', { hasText: 'Homebrew' }).waitFor();
      await page.locator('#installMsg .install-head .done').waitFor();
      assert.equal(
        await page.locator('#installMsg .install-log').textContent(),
        'Automatisch installeren kan alleen via Homebrew (macOS). Ik zoek naar een meegeleverde of geïnstalleerde engine…\n',
      );
      assert.match(
        await page.locator('#installMsg .install-head').textContent(),
        /^Stockfish (al gekoppeld|gevonden en gekoppeld|andere engine gevonden en gekoppeld) — \/\S+\. Kies 'm op Home\.$/,
      );
      assert.equal(await button.textContent(), 'Installeer Stockfish');
      assert.equal(await button.isEnabled(), true);
      await until(async () => (await engineNames(page)).includes('Stockfish'), 'the linked engine in the list');
      await page.locator('#installMsg').scrollIntoViewIfNeeded();
      await p.shot('settings-engines-installed');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('reports a list that does not load and a stream that breaks', async () => {
    const backend = new Backend().route('GET', '/api/engines', () => fail('kapot'));
    const p = await openPage({ mode: 'browser', backend });
    const { page } = p;
    try {
      await showSettings(page, 'setEngTab');
      await page.locator('#engineList .err', { hasText: 'kon engines niet laden' }).waitFor();
      // No event stream behind this server: the stream breaks at once.
      await page.locator('#settings-eng button[data-install="lc0"]').click();
      await page.locator('#installMsg .install-head.err', { hasText: 'verbinding verbroken' }).waitFor();
      await page.locator('#settings-eng button[data-net="t1-256"]').click();
      await page.locator('#netMsg.err', { hasText: 'verbinding verbroken' }).waitFor();
      assert.equal(await page.locator('#settings-eng button[data-net]:disabled').count(), 0);
      assert.equal(await page.locator('#settings-eng button[data-install="lc0"]').textContent(), 'Installeer lc0');
    } finally {
      await p.close();
    }
  });

  it('downloads a network with a progress bar and reports how it ended', async () => {
    const backend = new Backend().route('GET', '/api/engines', () => ({ engines: [], active: null, detected: [] }));
    const pending = [];
    backend.command('download_net_channel', (args) => new Promise((resolve, reject) => pending.push({ args, resolve, reject })));
    const p = await openPage({ mode: 'desktop', backend });
    const { page } = p;
    const deliver = (call, msg) => page.evaluate(([id, m]) => window.__stubDeliver(id, m), [call.args.channel.__channel, msg]);
    const netMsg = () => page.locator('#netMsg').textContent();
    try {
      await showSettings(page, 'setEngTab');
      assert.equal(await netMsg(), 'Tip: installeer/voeg eerst lc0 toe, dan koppelt de download zich automatisch.');
      const ends = [
        [{ done: true, ok: true, engine: 'Leela (lc0)', active: true }, 'Netwerk gedownload en gekoppeld aan Leela (lc0) — engine herstart.', false],
        [{ done: true, ok: true, engine: 'Leela (lc0)', active: false }, 'Netwerk gedownload en gekoppeld aan Leela (lc0).', false],
        [{ done: true, ok: true, note: 'netwerk gedownload; voeg eerst lc0 toe om het te koppelen' }, 'Netwerk gedownload. netwerk gedownload; voeg eerst lc0 toe om het te koppelen', false],
        [{ done: true, ok: false, error: 'download faalde: HTTP 404' }, 'download faalde: HTTP 404', true],
        [null, 'onbekend netwerk: bt4', true],
      ];
      for (const [end, text, err] of ends) {
        await page.locator('#settings-eng button[data-net="bt4"]').click();
        await until(() => pending.length === 1, 'the download command');
        const call = pending.shift();
        assert.equal(call.args.net, 'bt4');
        assert.equal(await page.locator('#settings-eng button[data-net]:enabled').count(), 0);
        assert.equal(await page.locator('#netBar').isVisible(), true);
        assert.equal(await netMsg(), 'downloaden…');
        await deliver(call, { pct: 40, mb: 146, total_mb: 365 });
        await page.locator('#netMsg', { hasText: 'downloaden… 40% (146/365 MB)' }).waitFor();
        assert.equal(await page.locator('#netBar .bar-fill').evaluate((el) => el.style.width), '40%');
        if (end) {
          await deliver(call, end);
          call.resolve(null);
        } else {
          call.reject(new Error('onbekend netwerk: bt4'));
        }
        await page.locator('#netMsg', { hasText: text }).waitFor();
        assert.equal(await netMsg(), text);
        assert.equal(await page.locator('#netMsg').evaluate((el) => el.classList.contains('err')), err, text);
        if (!err) assert.equal(await page.locator('#netBar .bar-fill').evaluate((el) => el.style.width), '100%');
        assert.equal(await page.locator('#settings-eng button[data-net]:disabled').count(), 0);
        if (text.startsWith('Netwerk gedownload en gekoppeld aan Leela (lc0) —')) await p.shot('settings-engines-network');
      }
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- display ----

describe('clock times', () => {
  const CLOCK_PGN = [
    '[Event "Klok"]',
    '[White "A"]',
    '[Black "B"]',
    '[Result "*"]',
    '',
    '1. e4 {[%clk 0:05:00]} e5 {[%clk 0:05:00]} 2. Nf3 {[%clk 0:04:50]} Nc6 {[%clk 0:04:45]} *',
    '',
  ].join('\n');

  it('shows the time used per move on Home when switched on, and keeps the choice', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: CLOCK_PGN } });
    const { page } = p;
    const notation = () => page.evaluate(() => $('homeMoves').textContent.replace(/\s+/g, ' ').trim());
    try {
      const { games } = await page.evaluate(() => apiGet('/api/games'));
      assert.equal(await page.evaluate((id) => homeGame.openStored(id), games[0].id), true);
      assert.doesNotMatch(await notation(), /⏱/);

      await showSettings(page, 'setDispTab');
      const box = page.locator('#showClkSetting');
      assert.equal(await box.isChecked(), false);
      assert.equal(await page.locator('label.set-check').textContent(), ' kloktijden tonen bij zetten');
      await p.shot('settings-display');
      await box.check();
      assert.equal(await page.evaluate(() => localStorage.getItem('mrl_show_clk')), '1');
      assert.match(await notation(), /Nf3 ⏱0:10 .*Nc6 ⏱0:15/);

      await page.reload();
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await showSettings(page, 'setDispTab');
      assert.equal(await page.locator('#showClkSetting').isChecked(), true);
      await page.locator('#showClkSetting').uncheck();
      assert.equal(await page.evaluate(() => localStorage.getItem('mrl_show_clk')), '0');
      assert.equal(await page.evaluate((id) => homeGame.openStored(id), games[0].id), true);
      assert.doesNotMatch(await notation(), /⏱/);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
