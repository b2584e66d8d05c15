// A game view the program shows in part (a repertoire too large to show at
// once) says so where the game is shown: a stored game on Home, a game of a
// PGN file opened from the desktop, a book's chapter. Such a view never
// replaces the stored game it came from, and a save as a new game or a
// download of it says that it holds the shown part only.
//
// Against the real program: the games are imported, saved, downloaded and
// listed by it. Its game views carry the whole game, so the one answer the
// test scripts is the view of the large game, cut as the program cuts one:
// the program's own view with its later variations left out and the counts
// of what it holds and what it shows.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until, COMMAND_PATH } = require('./helpers/page');
const { Backend } = require('./helpers/backend');

after(closeBrowser);

// A repertoire: 1,200 answers to 1. e4 (the same line, as a file that grew
// by pasting holds it), comments before the first move and on the main line.
const VARIATIONS = 1200;
const SHOWN_VARIATIONS = 1000;
const REPERTOIRE =
  '[Event "Repertoire"]\n[White "Wit, repertoire"]\n[Black "?"]\n[Result "*"]\n\n' +
  '{Het repertoire.} 1. e4 ' + '(1. d4 d5) '.repeat(VARIATIONS) + '1... e5 {Hoofdlijn} 2. Nf3 Nc6 {slot} *\n';
const PLAIN = '[Event "Kort"]\n[White "Visser"]\n[Black "Mulder"]\n[Result "*"]\n\n1. d4 d5 2. c4 *\n';
const PGN = REPERTOIRE + '\n' + PLAIN;

// What the repertoire holds, and what its cut view shows.
const CUT = {
  comments: { held: 3, shown: 3 },
  moves: { held: 4 + 2 * VARIATIONS, shown: 4 + 2 * SHOWN_VARIATIONS },
  nags: { held: 0, shown: 0 },
  variations: { held: VARIATIONS, shown: SHOWN_VARIATIONS },
};
const COUNTS = '2.004 van 2.404 zetten, 1.000 van 1.200 varianten';
const NOTICE = 'ingekort weergegeven: ' + COUNTS;
const REFUSED = 'deze partij is ingekort weergegeven (' + COUNTS + '): vervangen zou wissen wat niet getoond wordt; sla hem op als nieuwe partij';
const SAVED_NOTE = 'Let op: alleen het getoonde deel (' + COUNTS + ') is bewaard.';
const DOWNLOADED_NOTE = 'Let op: alleen het getoonde deel (' + COUNTS + ') staat in het bestand.';

// The program's view of the repertoire as a cut view: its first 1,000
// variations, in file order, and the counts.
function cutView(view) {
  assert.equal(view.tree.root[0].variations.length, VARIATIONS, 'the program shows the whole game');
  const cut = structuredClone(view);
  cut.tree.root[0].variations = cut.tree.root[0].variations.slice(0, SHOWN_VARIATIONS);
  cut.cut = CUT;
  return cut;
}

const variationCount = (view) => view.tree.root[0].variations.length;

// Asks the program itself, past the test's scripted answers.
function program(p) {
  const headers = { 'x-marolin-token': new URL(p.program.url).searchParams.get('token'), 'content-type': 'application/json' };
  return {
    async get(route) {
      const res = await fetch(p.origin + route, { headers });
      assert.equal(res.ok, true, route);
      return res.json();
    },
    async command(name, args) {
      const res = await fetch(p.origin + COMMAND_PATH, { method: 'POST', headers, body: JSON.stringify({ name, args }) });
      assert.equal(res.ok, true, name);
      return res.json();
    },
  };
}

// Opens the page on a database holding the repertoire and a short game; the
// repertoire's view is cut. Answers the page and both games' ids.
async function openWithCutGame(desktop) {
  const backend = Backend.bare();
  const p = await openPage({ mode: 'program', program: { pgn: PGN, desktop }, backend });
  const listed = (await program(p).get('/api/games?limit=200')).games;
  const ids = Object.fromEntries(listed.map((g) => [g.event, g.id]));
  backend.route('GET', '/api/game/' + ids.Repertoire, async () => cutView(await program(p).get('/api/game/' + ids.Repertoire)));
  return { p, page: p.page, backend, ids };
}

const saveStatus = (page) => page.textContent('#saveStatus');
const cutNote = (page) => page.evaluate(() => [...$('saveStatus').querySelectorAll('.cut-note')].map((e) => [e.textContent, e.className]));
const notice = (page) => page.evaluate(() => ($('homeCut').hidden || !$('homeCut').offsetParent ? null : $('homeCut').textContent));
const writes = (backend) => backend.calls.filter((c) => c.key === 'POST /api/import' || c.key === 'import_pgn' || c.key.endsWith('/delete')).map((c) => c.key);

async function openSave(page) {
  await page.click('#btnSave');
  await page.locator('#saveTarget option[value="chess"]').waitFor({ state: 'attached' });
}

// A save of the cut view with "bestaande partij vervangen" checked: refused
// at once, nothing sent that imports or deletes, the game and its unsaved
// change stay.
async function refuseReplace(ctx, what) {
  const { page, backend, ids } = ctx;
  await page.click('#homeMoves .mv:text-is("Nc6")');
  await page.click('.nag-btn[data-nag="1"]');
  await openSave(page);
  assert.equal(await page.isVisible('#overwriteRow'), true, what);
  await page.check('#overwrite');
  await page.click('#saveGame');
  assert.equal(await saveStatus(page), REFUSED, what);
  assert.equal(await page.getAttribute('#saveStatus', 'class'), 'modal-msg err', what);
  assert.deepEqual(writes(backend), [], what);
  assert.equal(await page.evaluate(() => homeGame.stored().id), ids.Repertoire, what);
  assert.equal(await page.textContent('#dirtyFlag'), '●', what);
}

// Saves the shown game as a new one into "chess" and waits for the end.
async function saveAsNew(page) {
  await page.uncheck('#overwrite');
  await page.click('#saveGame');
  await page.waitForFunction(() => /^(Opgeslagen|Ingekort|fout)/.test($('saveStatus').textContent));
}

describe('a stored game shown in part', () => {
  it('says so on Home, never replaces the stored game, and its save as new and download say they hold the shown part', async () => {
    const ctx = await openWithCutGame(false);
    const { p, page, backend, ids } = ctx;
    try {
      assert.equal(await notice(page), null, 'free play shows no cut');
      assert.equal(await page.evaluate((i) => homeGame.openStored(i), ids.Repertoire), true);
      assert.equal(await notice(page), NOTICE);
      assert.equal(await page.locator('#homeMoves .var').count(), SHOWN_VARIATIONS);
      await p.shot('cut-view-home');

      await refuseReplace(ctx, 'browser');
      await p.shot('cut-view-replace-refused');

      await saveAsNew(page);
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”. ' + SAVED_NOTE);
      assert.equal(await page.getAttribute('#saveStatus', 'class'), 'modal-msg done');
      assert.deepEqual(await cutNote(page), [[SAVED_NOTE, 'err cut-note']]);
      assert.deepEqual(writes(backend), ['POST /api/import'], 'imported, nothing deleted');
      await p.shot('cut-view-saved-as-new');
      // The stored game is whole; the new one holds what was shown.
      const listed = (await program(p).get('/api/games?limit=200')).games;
      assert.equal(listed.length, 3);
      assert.equal(variationCount(await program(p).get('/api/game/' + ids.Repertoire)), VARIATIONS);
      const copy = listed.find((g) => g.id !== ids.Repertoire && g.id !== ids.Kort);
      const copied = await program(p).get('/api/game/' + copy.id);
      assert.equal(variationCount(copied), SHOWN_VARIATIONS);
      assert.deepEqual([copied.tree.prelude, copied.tree.root.at(-1).comment], ['Het repertoire.', 'slot']);

      // A download of it: the shown part, and a warning that stays.
      await p.pauseClock();
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hExportPgn')]);
      const text = fs.readFileSync(await download.path(), 'utf8');
      assert.equal(text.split('(1. d4 d5)').length - 1, SHOWN_VARIATIONS);
      await page.clock.runFor(5000);
      assert.equal(await saveStatus(page), 'PGN gedownload. ' + DOWNLOADED_NOTE);
      assert.deepEqual(await cutNote(page), [[DOWNLOADED_NOTE, 'err cut-note']]);
      await p.shot('cut-view-downloaded');
      await page.clock.resume();
      await page.click('#saveClose');

      // The next game, shown whole: no cut line, and a replace goes ahead.
      assert.equal(await page.evaluate((i) => homeGame.openStored(i), ids.Kort), true);
      assert.equal(await notice(page), null);
      await openSave(page);
      await page.check('#overwrite');
      await page.click('#saveGame');
      await page.waitForFunction(() => /^(Opgeslagen|Ingekort|fout)/.test($('saveStatus').textContent));
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”.');
      await until(() => backend.callsTo('POST /api/game/' + ids.Kort + '/delete').length === 1, 'the replaced game deleted');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('in the desktop setting: the replace sends no import_pgn, the save as new goes through it and says so', async () => {
    const ctx = await openWithCutGame(true);
    const { p, page, backend, ids } = ctx;
    try {
      assert.equal(await page.evaluate((i) => homeGame.openStored(i), ids.Repertoire), true);
      assert.equal(await notice(page), NOTICE);
      await refuseReplace(ctx, 'desktop');
      await saveAsNew(page);
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”. ' + SAVED_NOTE);
      assert.deepEqual(writes(backend), ['import_pgn']);
      assert.equal(variationCount(await program(p).get('/api/game/' + ids.Repertoire)), VARIATIONS);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('a game of a PGN file shown in part', () => {
  it('says so on Home while that game is shown, and its save as new says it holds the shown part', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-cut-'));
    const file = path.join(dir, 'repertoire.pgn');
    fs.writeFileSync(file, PGN);
    const backend = Backend.bare();
    let p = null;
    backend.command('preview_pgn_file', async (args) => {
      const preview = await program(p).command('preview_pgn_file', args);
      preview.games[0] = cutView(preview.games[0]);
      preview.games[1].cut = null;
      return preview;
    });
    p = await openPage({ mode: 'program', program: { desktop: true }, backend });
    const { page } = p;
    try {
      await p.openPgn(file);
      await page.locator('.overlay.show button', { hasText: 'Bekijken' }).click();
      await until(() => notice(page), 'the first game shown');
      assert.equal(await notice(page), NOTICE);
      assert.match(await page.textContent('#homeHeader'), /los PGN$/);
      await p.shot('cut-view-loose');
      await page.click('#gamesList .glist-row[data-loose="1"]');
      assert.equal(await notice(page), null);
      await page.click('#gamesList .glist-row[data-loose="0"]');
      assert.equal(await notice(page), NOTICE);

      await openSave(page);
      assert.equal(await page.isVisible('#overwriteRow'), false, 'nothing stored to replace');
      await saveAsNew(page);
      assert.equal(await saveStatus(page), 'Opgeslagen in “chess”. ' + SAVED_NOTE);
      const saved = (await program(p).get('/api/games?limit=200')).games;
      assert.equal(saved.length, 1);
      assert.equal(variationCount(await program(p).get('/api/game/' + saved[0].id)), SHOWN_VARIATIONS);
      assert.equal(fs.readFileSync(file, 'utf8'), PGN, 'the file stays as it was');
      await p.assertClean();
    } finally {
      await p.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a book chapter shown in part', () => {
  it('says so above the text while that chapter is shown', async () => {
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', backend });
    const { page } = p;
    try {
      await page.evaluate(async (text) => {
        const res = await httpFetch('/api/import?db=repertoire&create=1&book=1', { method: 'POST', body: text });
        if (!res.ok) throw new Error(await res.text());
        for (;;) {
          const progress = await (await httpFetch('/api/import/progress')).json();
          if (progress.done === true && progress.running === false) return;
          await new Promise((r) => setTimeout(r, 20));
        }
      }, PGN);
      const [first] = (await program(p).get('/api/books/repertoire/chapters')).chapters;
      const chapter = '/api/books/repertoire/chapter/' + first.id;
      backend.route('GET', chapter, async () => cutView(await program(p).get(chapter)));
      await page.locator('nav .tab[data-page="books"]').click();
      await page.locator('.book-card').first().click();
      const cutLine = page.locator('#bookCut');
      await cutLine.waitFor();
      assert.equal(await cutLine.textContent(), NOTICE);
      assert.equal(await page.locator('#bookProse .var').count(), SHOWN_VARIATIONS);
      await p.shot('cut-view-book');
      await page.click('#chapNext');
      await page.locator('#bookProse .mv', { hasText: 'c4' }).waitFor();
      assert.equal(await cutLine.isVisible(), false);
      await page.click('#chapPrev');
      await cutLine.waitFor();
      assert.equal(await cutLine.textContent(), NOTICE);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// Nothing scripted: the program itself cuts the view of a game longer than
// a view shows (a main line of 20,003 half-moves: the knights going out and
// back), and the page reads its counts as they come.
describe('a view the program cuts itself', () => {
  it("says so on Home with the program's own counts and refuses to replace the game", async () => {
    const KNIGHTS = ['Nf3', 'Nf6', 'Ng1', 'Ng8'];
    const plies = [];
    for (let i = 0; i < 20003; i++) plies.push((i % 2 === 0 ? i / 2 + 1 + '. ' : '') + KNIGHTS[i % 4]);
    const long = '[Event "Lang"]\n[White "Heen"]\n[Black "Terug"]\n[Result "*"]\n\n' + plies.join(' ') + ' *\n';
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', program: { pgn: long + '\n' + PLAIN }, backend });
    const { page } = p;
    try {
      const listed = (await program(p).get('/api/games?limit=200')).games;
      const id = listed.find((g) => g.event === 'Lang').id;
      const view = await program(p).get('/api/game/' + id);
      assert.deepEqual(view.cut.moves, { held: 20003, shown: 20000 });
      assert.equal(await page.evaluate((i) => homeGame.openStored(i), id), true);
      await until(async () => (await notice(page)) === 'ingekort weergegeven: 20.000 van 20.003 zetten', 'the cut line');
      await openSave(page);
      await page.check('#overwrite');
      await page.click('#saveGame');
      assert.match(await saveStatus(page), /^deze partij is ingekort weergegeven \(20\.000 van 20\.003 zetten\): vervangen zou wissen/);
      assert.deepEqual(writes(backend), []);
      assert.equal((await program(p).get('/api/game/' + id)).cut.moves.held, 20003, 'the stored game is whole');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
