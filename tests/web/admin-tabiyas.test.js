// The admin page's tabiya list and tabiya dialog against the real program,
// with a fresh user tabiya folder per test: writing a tabiya from its moves
// and finding it on Home, copying a built-in one over, deleting from the
// list and from the dialog, the dialog's TOML text, saving without a
// position, and the failures the page shows.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { Backend, fail: refuse } = require('./helpers/backend');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

const GAMES = pgnText([{ event: 'Caro afruil', white: 'Wit A', black: 'Zwart A', eco: 'B13', moves: '1. e4 c6 2. d4 d5 3. exd5 cxd5 4. Bd3 Nc6 5. c3 Nf6' }]);
const CARO_MOVES = '1.e4 c6 2.d4 d5 3.exd5 cxd5';
const CARO_FEN = 'rnbqkbnr/pp2pppp/8/3p4/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 0 4';
const BUILT_IN_COUNT = 88;

// Runs `fn` with the program's tabiya folder set to a fresh folder.
async function withTabiyaFolder(fn) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-tabiyas-'));
  const dir = path.join(root, 'tabiyas');
  const saved = process.env.MAROLIN_TABIYAS_DIR;
  process.env.MAROLIN_TABIYAS_DIR = dir;
  try {
    return await fn(dir);
  } finally {
    if (saved === undefined) delete process.env.MAROLIN_TABIYAS_DIR;
    else process.env.MAROLIN_TABIYAS_DIR = saved;
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const openProgram = (extra = {}) => openPage({ viewport: { width: 1280, height: 900 }, ...extra, mode: 'program', program: { pgn: GAMES } });

// Shows the admin page with its tabiya list loaded, and counts the
// `mrl:tabiyas-changed` events from then on.
async function showAdmin(page) {
  await page.evaluate(() => {
    window.__changed = 0;
    document.addEventListener('mrl:tabiyas-changed', () => window.__changed++);
    switchPage('admin');
    if (typeof adminPage === 'undefined') adminTabiyas.load();
  });
  await until(async () => (await page.textContent('#tabiyaCount')) !== '', 'the tabiya list');
}

const countText = (page) => page.textContent('#tabiyaCount');
const changed = (page) => page.evaluate(() => window.__changed);

// The list's groups as { title, open, ids }.
const groups = (page) =>
  page.$$eval('#tabiyaList > details', (els) =>
    els.map((d) => ({ title: d.querySelector('summary').textContent, open: d.open, ids: [...d.querySelectorAll('.tb-card')].map((c) => c.dataset.id) })),
  );

const card = (id) => `#tabiyaList .tb-card[data-id="${id}"]`;

// The body of every save the page sent.
const savesSent = (backend) => backend.calls.filter((c) => c.key === 'POST /api/tutor/tabiya_save').map((c) => c.body.toml);

async function confirmDialog(page, yes) {
  await page.locator('#confirmOverlay.show').waitFor();
  await page.click(yes ? '#confirmYes' : '#confirmNo');
}

describe('tabiya list', () => {
  it('lists the built-in files collapsed, each with its count, and no own group while the folder is empty', async () => {
    await withTabiyaFolder(async () => {
      const p = await openProgram();
      const { page } = p;
      await showAdmin(page);
      assert.equal(await countText(page), BUILT_IN_COUNT + " tabiya's");
      const g = await groups(page);
      assert.deepEqual(
        g.map((x) => [x.title, x.open, x.ids.length]),
        [
          ["Caro-Kann · B10–B19 · 6 tabiya's", false, 6],
          ["Damegambiet en Slavisch · D00–D69 · 10 tabiya's", false, 10],
          ["Flankopeningen en systemen · A00–A49 · 11 tabiya's", false, 11],
          ["Frans · C00–C19 · 6 tabiya's", false, 6],
          ["Indische verdedigingen · A50–A79, D70–E99 · 10 tabiya's", false, 10],
          ["Open spelen (1.e4 e5, zonder Spaans) · C20–C59 · 14 tabiya's", false, 14],
          ["Overige antwoorden op 1.e4 · B00–B09 · 8 tabiya's", false, 8],
          ["Siciliaans · B20–B99 · 14 tabiya's", false, 14],
          ["Spaans · C60–C99 · 9 tabiya's", false, 9],
        ],
      );
      // A built-in card: board, name, badge, moves, continuations; no 🗑.
      await page.click('#tabiyaList > details:first-child > summary');
      // Boards are drawn as their cards come near the window.
      await until(async () => (await page.locator(card('caro-klassiek-tabiya') + ' .tb-card-board .sq').count()) === 64, 'the board');
      assert.equal(await page.locator('#tabiyaList > details:last-child .tb-card-board .sq').count(), 0);
      const c = await page.$eval(card('caro-klassiek-tabiya'), (e) => ({
        squares: e.querySelectorAll('.tb-card-board .sq').length,
        square: getComputedStyle(e.querySelector('.tb-card-board .sq')).width,
        name: e.querySelector('.tb-card-head b').textContent,
        badge: e.querySelector('.tabiya-badge').textContent,
        moves: e.querySelector('.tb-moves').textContent,
        next: [...e.querySelectorAll('.tb-next')].map((n) => n.textContent.split(' — ')[0]),
        buttons: [...e.querySelectorAll('.tb-card-acts button')].map((b) => [b.textContent, b.title]),
      }));
      assert.deepEqual(c, {
        squares: 64,
        square: '24px',
        name: 'Klassieke Caro-Kann — hoofdtabiya',
        badge: 'hoofdlijn',
        moves: '1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4 Lf5 5.Pg3 Lg6 6.h4 h6 7.Pf3 Pd7',
        next: ['↳ 8.h5', '↳ 8.Ld3'],
        buttons: [
          ['🔍', 'alle partijen door exact deze stelling'],
          ['✎', 'bewerken (centraal → eigen kopie)'],
        ],
      });
      // A kind with a colour of its own.
      const colours = await page.$$eval('#tabiyaList .tabiya-badge', (els) => {
        const seen = {};
        for (const e of els) seen[e.textContent] = getComputedStyle(e).color;
        return seen;
      });
      assert.equal(colours.splitsing, 'rgb(91, 157, 217)');
      assert.equal(colours.dubieus, 'rgb(217, 91, 91)');
      assert.equal(colours.theorie, 'rgb(201, 162, 39)');
      await p.shot('admin-tabiyas-list');

      // 🔍 searches the tabiya's exact position on Home.
      await page.click(card('caro-klassiek-tabiya') + ' .tb-card-acts button:first-child');
      await until(async () => p.backend.calls.some((call) => call.key === 'POST /api/query'), 'the search');
      const query = p.backend.calls.find((call) => call.key === 'POST /api/query').body.query;
      assert.deepEqual(query, { kind: 'exact_position', fen: 'r2qkbnr/pp1nppp1/2p3bp/8/3P3P/5NN1/PPP2PP1/R1BQKB1R w KQkq - 2 8' });
      assert.equal(await page.evaluate(() => $('page-home').classList.contains('on')), true);
      await p.assertClean();
      await p.close();
    });
  });

  it('loads once unless forced, and shows why a load failed', async () => {
    const backend = Backend.bare();
    let failing = false;
    backend.route('GET', '/api/tabiyas', () => (failing ? refuse('leesfout in map') : [{ bestand: 'x.toml', opening: 'X', eco: 'A00', tabiyas: [{ id: 'x', naam: 'X', fen: CARO_FEN }] }]));
    const p = await openProgram({ backend });
    const { page } = p;
    assert.equal(await page.textContent('#tabiyaList'), 'laden…');
    await showAdmin(page);
    await page.evaluate(() => adminTabiyas.load());
    assert.equal(backend.calls.filter((c) => c.key === 'GET /api/tabiyas').length, 1);
    assert.equal(await countText(page), "1 tabiya's");
    failing = true;
    await page.evaluate(() => adminTabiyas.load(true));
    assert.equal(backend.calls.filter((c) => c.key === 'GET /api/tabiyas').length, 2);
    assert.equal(await page.textContent('#tabiyaList'), 'Kon /api/tabiyas niet laden: leesfout in map');
    assert.equal(await page.getAttribute('#tabiyaList > div', 'class'), 'err');
    await p.assertClean();
    await p.close();
  });
});

describe('tabiya dialog', () => {
  it('writes a tabiya from its moves, saves it, finds it on Home, and deletes it from the list only after yes', async () => {
    await withTabiyaFolder(async (dir) => {
      const p = await openProgram();
      const { page, backend } = p;
      await showAdmin(page);
      await page.click('#tabiyaNewBtn');
      await page.locator('#tabiyaOverlay.show').waitFor();
      assert.deepEqual(
        await page.evaluate(() => [$('tabiyaEditTitle').textContent, $('tabiyaBron').textContent, $('tabiyaDeleteBtn').hidden, $('tbType').value, $('tbOpening').hidden]),
        ['Nieuwe tabiya', '', true, 'hoofdlijn', true],
      );
      await page.fill('#tbId', 'proef-caro');
      await page.fill('#tbNaam', 'Proef Caro-afruil');
      await page.selectOption('#tbType', 'splitsing');
      await page.fill('#tbEco', 'B13');
      // Every change of the moves computes the position.
      await page.fill('#tbZetten', CARO_MOVES);
      await until(async () => (await page.textContent('#tbFenStatus')) === '6 plies', 'the position');
      assert.equal(await page.textContent('#tbFen'), CARO_FEN);
      assert.equal(await page.locator('#tbBoard .sq').count(), 64);
      assert.equal(await page.$eval('#tbBoard .sq', (e) => getComputedStyle(e).width), '30px');
      const opening = await page.$eval('#tbOpening', (e) => ({ hidden: e.hidden, bold: e.querySelector('b').textContent, text: e.textContent }));
      assert.equal(opening.hidden, false);
      assert.equal(opening.bold, 'B13');
      assert.ok(opening.text.startsWith('opening: B13 '), opening.text);
      await page.fill('#tbUitleg', 'Symmetrisch.\nWit speelt Ld3.');
      await page.fill('#tbVervolgen', '4.Ld3 | Hoofdlijn | Rustig\n4.c4 | Panov');
      await p.shot('admin-tabiya-dialog-new');

      await page.click('#tabiyaSaveBtn');
      await until(async () => (await page.textContent('#tabiyaResult')).startsWith('✔'), 'the save');
      assert.equal(await page.textContent('#tabiyaResult'), '✔ Opgeslagen (proef-caro.toml) — wordt nu op het bord herkend.');
      assert.equal(await page.evaluate(() => $('tabiyaDeleteBtn').hidden), false);
      assert.equal(await changed(page), 1);
      assert.ok(fs.existsSync(path.join(dir, 'proef-caro.toml')));
      // The list was reloaded: the own group last and open.
      await until(async () => (await countText(page)) === BUILT_IN_COUNT + 1 + " tabiya's", 'the reloaded list');
      const last = (await groups(page)).at(-1);
      assert.deepEqual(last, { title: "Eigen tabiya's · 1 tabiya's", open: true, ids: ['proef-caro'] });
      assert.deepEqual(
        await page.$eval(card('proef-caro'), (e) => [
          e.querySelector('.tabiya-badge').textContent,
          e.querySelector('.tb-uitleg').innerText,
          [...e.querySelectorAll('.tb-next')].map((n) => n.textContent),
          e.querySelectorAll('.tb-card-acts button').length,
        ]),
        ['splitsing', 'Symmetrisch.\nWit speelt Ld3.', ['↳ 4.Ld3 — Hoofdlijn · Rustig', '↳ 4.c4 — Panov'], 3],
      );
      await page.click('#tabiyaCancelBtn');
      assert.equal(await page.locator('#tabiyaOverlay.show').count(), 0);
      await p.shot('admin-tabiyas-own');

      // On Home, at its position, the tabiya pane shows it.
      await page.evaluate(async () => {
        switchPage('home');
        const answer = await apiGet('/api/games?limit=5');
        await homeGame.openStored(answer.games[0].id);
        homeGame.setCurrent(homeGame.followFirst(6));
      });
      await page.click('#tabTabiya');
      await until(async () => (await page.textContent('#paneTabiya')).includes('Proef Caro-afruil'), 'the own tabiya on Home');
      await p.shot('admin-tabiya-on-home');

      // Deleting from the list: no keeps it, yes removes it.
      await page.evaluate(() => switchPage('admin'));
      await page.click(card('proef-caro') + ' button[title="eigen tabiya verwijderen"]');
      assert.equal(await page.textContent('#confirmText'), 'Eigen tabiya "proef-caro" verwijderen?');
      await confirmDialog(page, false);
      assert.ok(fs.existsSync(path.join(dir, 'proef-caro.toml')));
      assert.equal(backend.calls.filter((c) => c.key === 'POST /api/tutor/tabiya_delete').length, 0);
      await page.click(card('proef-caro') + ' button[title="eigen tabiya verwijderen"]');
      await confirmDialog(page, true);
      await until(async () => (await countText(page)) === BUILT_IN_COUNT + " tabiya's", 'the list without it');
      assert.equal(fs.existsSync(path.join(dir, 'proef-caro.toml')), false);
      assert.equal(await changed(page), 2);
      assert.equal((await groups(page)).length, 9);
      await p.assertClean();
      await p.close();
    });
  });

  it('copies a built-in tabiya over it: the built-in one leaves its group, and deleting the copy from the dialog brings it back', async () => {
    await withTabiyaFolder(async (dir) => {
      const p = await openProgram();
      const { page } = p;
      await showAdmin(page);
      await page.click('#tabiyaList > details:first-child > summary');
      await page.click(card('caro-klassiek-tabiya') + ' button[title^="bewerken"]');
      await page.locator('#tabiyaOverlay.show').waitFor();
      const shown = await page.evaluate(() => ({
        title: $('tabiyaEditTitle').textContent,
        bron: $('tabiyaBron').textContent,
        del: $('tabiyaDeleteBtn').hidden,
        id: $('tbId').value,
        type: $('tbType').value,
        fen: $('tbFen').textContent,
        next: $('tbVervolgen').value.split('\n').map((l) => l.split(' | ')[0]),
        parts: $('tbVervolgen').value.split('\n')[0].split(' | ').length,
      }));
      assert.deepEqual(shown, {
        title: 'Tabiya bewerken',
        bron: 'centrale tabiya — Opslaan maakt een eigen kopie die de centrale overschrijft',
        del: true,
        id: 'caro-klassiek-tabiya',
        type: 'hoofdlijn',
        fen: 'r2qkbnr/pp1nppp1/2p3bp/8/3P3P/5NN1/PPP2PP1/R1BQKB1R w KQkq - 2 8',
        next: ['8.h5', '8.Ld3'],
        parts: 3,
      });
      await page.fill('#tbNaam', 'Mijn klassieke Caro');
      await page.click('#tabiyaSaveBtn');
      await until(async () => (await page.textContent('#tabiyaResult')).startsWith('✔'), 'the save');
      assert.ok(fs.existsSync(path.join(dir, 'caro-klassiek-tabiya.toml')));
      await until(async () => (await groups(page)).at(-1).title.startsWith("Eigen tabiya's"), 'the own group');
      const g = await groups(page);
      assert.equal(g[0].title, "Caro-Kann · B10–B19 · 5 tabiya's");
      assert.equal(g[0].ids.includes('caro-klassiek-tabiya'), false);
      assert.deepEqual(g.at(-1).ids, ['caro-klassiek-tabiya']);
      assert.equal(await countText(page), BUILT_IN_COUNT + " tabiya's");

      // The copy opens as an own tabiya.
      await page.click('#tabiyaCancelBtn');
      await page.click(card('caro-klassiek-tabiya') + ' button[title^="bewerken"]');
      assert.equal(await page.textContent('#tabiyaBron'), 'eigen bestand: caro-klassiek-tabiya.toml');
      assert.equal(await page.inputValue('#tbNaam'), 'Mijn klassieke Caro');
      await page.click('#tabiyaDeleteBtn');
      assert.equal(await page.textContent('#confirmText'), 'Eigen tabiya "caro-klassiek-tabiya" verwijderen?');
      await confirmDialog(page, true);
      await page.locator('#tabiyaOverlay.show').waitFor({ state: 'detached' });
      await until(async () => (await groups(page))[0].ids.length === 6, 'the built-in one back');
      assert.equal(fs.existsSync(path.join(dir, 'caro-klassiek-tabiya.toml')), false);
      assert.equal((await groups(page)).length, 9);
      assert.equal(await changed(page), 2);
      await p.assertClean();
      await p.close();
    });
  });

  it('sends the TOML text exactly: trimmed fields, escapes, and continuations split at "|"', async () => {
    await withTabiyaFolder(async () => {
      const p = await openProgram();
      const { page, backend } = p;
      await showAdmin(page);
      await page.evaluate(() => adminTabiyas.openDialog({}));
      await page.fill('#tbId', '  proef-toml ');
      await page.fill('#tbNaam', 'Naam met "aanhalingstekens" en \\ streep');
      await page.fill('#tbZetten', ' ' + CARO_MOVES + ' ');
      await page.fill('#tbUitleg', '  Eerste regel.\nTweede\tregel.  ');
      await page.fill(
        '#tbVervolgen',
        ['4.Ld3 | Hoofdlijn | Rustig | met streep | en nog een', '', '  | zonder zet | weg', '4.c4|Panov', '4.Pf3 |  | alleen uitleg', '4.h3'].join('\n'),
      );
      await until(async () => (await page.textContent('#tbFenStatus')) === '6 plies', 'the position');
      await page.click('#tabiyaSaveBtn');
      await until(async () => (await page.textContent('#tabiyaResult')).startsWith('✔'), 'the save');
      assert.deepEqual(savesSent(backend), [
        [
          'id = "proef-toml"',
          'naam = "Naam met \\"aanhalingstekens\\" en \\\\ streep"',
          'type = "hoofdlijn"',
          'zetten = "1.e4 c6 2.d4 d5 3.exd5 cxd5"',
          `fen = "${CARO_FEN}"`,
          'uitleg = "Eerste regel.\\nTweede\\tregel."',
          '',
          '[[vervolgen]]',
          'zet = "4.Ld3"',
          'naam = "Hoofdlijn"',
          'uitleg = "Rustig | met streep | en nog een"',
          '',
          '[[vervolgen]]',
          'zet = "4.c4"',
          'naam = "Panov"',
          '',
          '[[vervolgen]]',
          'zet = "4.Pf3"',
          'uitleg = "alleen uitleg"',
          '',
          '[[vervolgen]]',
          'zet = "4.h3"',
          '',
        ].join('\n'),
      ]);
      // Read back, the texts are what was typed.
      await until(async () => (await page.locator(card('proef-toml')).count()) === 1, 'the saved tabiya listed');
      assert.deepEqual(
        await page.$eval(card('proef-toml'), (e) => [e.querySelector('.tb-card-head b').textContent, e.querySelector('.tb-uitleg').textContent, e.querySelector('.tb-next').textContent]),
        ['Naam met "aanhalingstekens" en \\ streep', 'Eerste regel.\nTweede\tregel.', '↳ 4.Ld3 — Hoofdlijn · Rustig | met streep | en nog een'],
      );
      await page.click('#tabiyaCancelBtn');
      await page.click(card('proef-toml') + ' button[title^="bewerken"]');
      assert.equal(await page.inputValue('#tbVervolgen'), '4.Ld3 | Hoofdlijn | Rustig | met streep | en nog een\n4.c4 | Panov | \n4.Pf3 |  | alleen uitleg\n4.h3 |  | ');
      await p.assertClean();
      await p.close();
    });
  });

  it('escapes control characters and U+007F so that pasted texts read back unchanged', async () => {
    await withTabiyaFolder(async () => {
      const p = await openProgram();
      const { page, backend } = p;
      await showAdmin(page);
      await page.evaluate(() => adminTabiyas.openDialog({}));
      const naam = 'Naam\u0001met\u007fwissen';
      const uitleg = 'Uitleg\u0008en\u001f\u007f.';
      await page.fill('#tbId', 'proef-stuur');
      await page.fill('#tbNaam', naam);
      await page.fill('#tbZetten', CARO_MOVES);
      await page.fill('#tbUitleg', uitleg);
      await page.fill('#tbVervolgen', '4.Ld3 | Zet\u007fnaam | met\u0002uitleg');
      await until(async () => (await page.textContent('#tbFenStatus')) === '6 plies', 'the position');
      await page.click('#tabiyaSaveBtn');
      await until(async () => (await page.textContent('#tabiyaResult')) !== '', 'the save');
      assert.match(await page.textContent('#tabiyaResult'), /^✔ Opgeslagen/);
      const [toml] = savesSent(backend);
      assert.ok(toml.includes('naam = "Naam\\u0001met\\u007fwissen"'), toml);
      assert.ok(!/[\u0000-\u0008\u000b-\u001f\u007f]/.test(toml), 'no raw control character is written');
      // Read back by the program as typed.
      const mine = await page.evaluate(async () => {
        const files = await apiGet('/api/tabiyas');
        const list = (Array.isArray(files) ? files : files.bestanden || []).flatMap((f) => f.tabiyas || []);
        return list.find((t) => t.id === 'proef-stuur');
      });
      assert.deepEqual([mine.naam, mine.uitleg, mine.vervolgen], [naam, uitleg, [{ zet: '4.Ld3', naam: 'Zet\u007fnaam', uitleg: 'met\u0002uitleg' }]]);
      await p.assertClean();
      await p.close();
    });
  });

  it('sends nothing without a position: no moves, or moves that cannot be played', async () => {
    await withTabiyaFolder(async (dir) => {
      const p = await openProgram();
      const { page, backend } = p;
      await showAdmin(page);
      await page.evaluate((fen) => adminTabiyas.openDialog({ id: 'proef-fout', fen }), CARO_FEN);
      assert.equal(await page.locator('#tbBoard .sq').count(), 64);
      await page.click('#tbCalcBtn');
      assert.equal(await page.textContent('#tbFenStatus'), 'geen zetten');
      assert.equal(await page.textContent('#tbFen'), '');
      assert.equal(await page.locator('#tbBoard .sq').count(), 0);
      await page.click('#tabiyaSaveBtn');
      await until(async () => (await page.textContent('#tabiyaResult')) !== '', 'the refusal');
      assert.equal(await page.textContent('#tabiyaResult'), 'Geen geldige FEN — controleer de zetten.');

      await page.fill('#tbZetten', '1.e4 e5 2.Ke3');
      await page.click('#tabiyaSaveBtn');
      await until(async () => (await page.textContent('#tbFenStatus')).startsWith('onspeelbare zet: '), 'the route\'s error');
      await until(async () => (await page.textContent('#tabiyaResult')) !== '', 'the refusal');
      assert.equal(await page.textContent('#tabiyaResult'), 'Geen geldige FEN — controleer de zetten.');
      assert.deepEqual(await page.evaluate(() => [$('tbFenStatus').className, $('tabiyaResult').className, $('tbFen').textContent, $('tbOpening').hidden]), ['hint err', 'modal-msg err', '', true]);
      assert.deepEqual(savesSent(backend), []);
      assert.equal(fs.existsSync(dir), false);
      await p.shot('admin-tabiya-no-fen');
      await p.assertClean();
      await p.close();
    });
  });

  it('fills the moves from the position dialog, which opens above it', async () => {
    await withTabiyaFolder(async () => {
      const p = await openProgram();
      const { page } = p;
      await showAdmin(page);
      await page.click('#tabiyaNewBtn');
      await page.click('#tbPlayBtn');
      await page.locator('#stellingOverlay.show').waitFor();
      assert.equal(await page.textContent('#stellingTitle'), 'Zetten spelen voor de tabiya');
      assert.equal(
        await page.textContent('#stellingMsg'),
        'Klik "Zetten spelen", speel de zetten vanaf de beginstelling, en klik dan "Gebruik deze stelling" — de zetten worden overgenomen.',
      );
      await page.click('#modePlay');
      for (const [from, to] of [['e2', 'e4'], ['c7', 'c6']]) {
        await until(async () => {
          await page.click(`#stBoard [data-sq="${from}"]`);
          return page.evaluate(() => document.querySelectorAll('#stBoard .sq.target').length > 0);
        }, 'targets of ' + from);
        const before = await page.inputValue('#fen');
        await page.click(`#stBoard [data-sq="${to}"]`);
        await until(async () => (await page.inputValue('#fen')) !== before, 'move ' + from + to);
      }
      await page.click('#search');
      assert.equal(await page.inputValue('#tbZetten'), '1.e4 c6');
      await until(async () => (await page.textContent('#tbFenStatus')) === '2 plies', 'the position');
      assert.equal(await page.textContent('#tbFen'), 'rnbqkbnr/pp1ppppp/2p5/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2');
      // Closing: ✕, "Sluiten" and the background.
      for (const close of ['#tabiyaClose', '#tabiyaCancelBtn', null]) {
        await page.evaluate(() => adminTabiyas.openDialog({}));
        if (close) await page.click(close);
        else await page.mouse.click(3, 3);
        assert.equal(await page.locator('#tabiyaOverlay.show').count(), 0, String(close));
      }
      await p.assertClean();
      await p.close();
    });
  });

  it('shows the position of the latest moves when an earlier answer comes late', async () => {
    const backend = Backend.bare();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    backend.route('POST', '/api/tutor/tabiya_fen', async (body) => {
      if (body.zetten === '1.e4') {
        await held;
        return { fen: 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1', opening: { eco: 'B00', name: 'Oud' }, plies: 1 };
      }
      return { fen: 'rnbqkbnr/pp1ppppp/2p5/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2', opening: null, plies: 2 };
    });
    const p = await openProgram({ backend });
    const { page } = p;
    await showAdmin(page);
    // Counts the position answers as they reach the page, before the dialog
    // handles them.
    await page.evaluate(() => {
      window.__fenAnswers = 0;
      const post = __marolinPage.apiPost;
      __marolinPage.apiPost = (path, body) => {
        const r = post(path, body);
        if (path === '/api/tutor/tabiya_fen') r.then(() => window.__fenAnswers++);
        return r;
      };
    });
    await page.click('#tabiyaNewBtn');
    await page.fill('#tbZetten', '1.e4');
    await until(async () => backend.calls.some((c) => c.key === 'POST /api/tutor/tabiya_fen'), 'the first request');
    await page.fill('#tbZetten', '1.e4 c6');
    await until(async () => (await page.textContent('#tbFenStatus')) === '2 plies', 'the second answer');
    assert.equal(await page.evaluate(() => window.__fenAnswers), 1);
    release();
    await until(async () => (await page.evaluate(() => window.__fenAnswers)) === 2, 'the late answer');
    assert.deepEqual(await page.evaluate(() => [$('tbFen').textContent, $('tbFenStatus').textContent, $('tbOpening').hidden]), [
      'rnbqkbnr/pp1ppppp/2p5/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2',
      '2 plies',
      true,
    ]);
    await p.assertClean();
    await p.close();
  });

  it('shows why a delete failed in a message, and keeps the list; shows a file\'s texts literally', async () => {
    const hostile = '<img src=x onerror=\\"window.__pwned=1\\">';
    await withTabiyaFolder(async (dir) => {
      fs.mkdirSync(dir);
      fs.writeFileSync(
        path.join(dir, 'andere-naam.toml'),
        `id = "weg-tabiya"\nnaam = "Weg ${hostile}"\ntype = "${hostile}"\nzetten = "${CARO_MOVES}"\nfen = "${CARO_FEN}"\nuitleg = "${hostile}"\n\n[[vervolgen]]\nzet = "${hostile}"\n`,
      );
      const p = await openProgram();
      const { page } = p;
      const messages = [];
      page.on('dialog', (d) => {
        messages.push(d.message());
        d.dismiss();
      });
      await showAdmin(page);
      const shown = '<img src=x onerror="window.__pwned=1">';
      assert.deepEqual(
        await page.$eval(card('weg-tabiya'), (e) => [
          e.querySelector('.tb-card-head b').textContent,
          e.querySelector('.tabiya-badge').textContent,
          e.querySelector('.tb-uitleg').textContent,
          e.querySelector('.tb-next').textContent,
        ]),
        ['Weg ' + shown, shown, shown, '↳ ' + shown + ' — '],
      );
      await page.click(card('weg-tabiya') + ' button[title^="bewerken"]');
      assert.equal(await page.textContent('#tabiyaBron'), 'eigen bestand: andere-naam.toml');
      assert.equal(await page.inputValue('#tbVervolgen'), shown + ' |  | ');
      await page.click('#tabiyaCancelBtn');
      assert.equal(await page.locator('#tabiyaList img:not([src^="/pieces/"])').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      // The file's name is not its id: the program finds nothing to delete.
      await page.click(card('weg-tabiya') + ' button[title="eigen tabiya verwijderen"]');
      await confirmDialog(page, true);
      await until(async () => messages.length === 1, 'the message');
      assert.deepEqual(messages, ["geen eigen tabiya 'weg-tabiya'"]);
      assert.equal(await changed(page), 0);
      assert.ok(fs.existsSync(path.join(dir, 'andere-naam.toml')));
      assert.equal(await page.locator(card('weg-tabiya')).count(), 1);
      await p.assertClean();
      await p.close();
    });
  });
});
