// Home's tutor and tabiya panes and the side group around them, against the
// real program and its built-in catalogue: the structures and tabiyas of the
// position on the board, mirrored texts for a hit with the colours
// reversed, user structures and tabiyas read from their folders, one
// classification per pause, the tutor workspace of wide windows and the
// positie pane inside it.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { pgnText } = require('./helpers/pgn');

after(closeBrowser);

const GAMES = pgnText([
  { event: 'Caro afruil', white: 'Wit A', black: 'Zwart A', moves: '1. e4 c6 2. d4 d5 3. exd5 cxd5 4. Bd3 Nc6 5. c3 Nf6 6. Bf4 Bg4 7. Qb3' },
  { event: 'Damegambiet afruil', white: 'Wit B', black: 'Zwart B', moves: '1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. cxd5 exd5' },
]);

// After 3...cxd5 of the exchange Caro-Kann: carlsbad with the colours reversed.
const CARO_PLY = 6;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// User structures, all three recognised only with the colours reversed in
// the exchange Caro-Kann: the titles and margins come from these, not from
// the built-in prose.
const USER_STRUCTURES = {
  'proef-gewoon.toml': `id = "proef-gewoon"
naam = "Proef gewoon"
spiegel = true

[pionnen.wit]
aanwezig = ["d4"]
afwezig_lijnen = ["c"]

[pionnen.zwart]
aanwezig = ["d5"]
afwezig_lijnen = ["e"]
`,
  'proef-naam.toml': `id = "proef-naam"
naam = "Proef naam"
spiegel = true
spiegel_reversed = true
spiegel_naam = "Eigen spiegelnaam"

[pionnen.wit]
aanwezig = ["d4"]
afwezig_lijnen = ["c"]

[pionnen.zwart]
aanwezig = ["d5"]
afwezig_lijnen = ["e"]
`,
  'proef-omgekeerd.toml': `id = "proef-omgekeerd"
naam = "Proef omgekeerd"
familie = "proef"
status = "concept"
spiegel = true
spiegel_reversed = true
beschrijving = """
Wit speelt op c4
en e4."""
kenmerken = ["Het witte veld d5", "wits plan"]

[pionnen.wit]
aanwezig = ["d4"]
afwezig_lijnen = ["c"]

[pionnen.zwart]
aanwezig = ["d5"]
afwezig_lijnen = ["e"]

[[plannen.zwart]]
naam = "Plan Z"
uitleg = "Zwart speelt e5."
hefbomen = ["e5"]
stukroutes = ["Pc3-a4-c5"]
velden = ["e4"]

[[plannen.zwart.reacties]]
naam = "Reactie een"
uitleg = "Wit antwoordt met f4."

[[plannen.zwart.reacties.reacties]]
naam = "Reactie twee"

[[verdediging.zwart]]
naam = "Dekken"

[[offers.zwart]]
naam = "Offer op h2"

[stukken.zwart]
sterk = [{ stuk = "L", velden = ["c8", "f5"], uitleg = "witveldige loper" }]
zwak = [{ stuk = "pion", velden = ["d5"] }]

[eindspel]
overwegingen = ["Wit c4"]

[[overgangen]]
naar = "wit-c4"
via = "c4"
uitleg = "Zwart ruilt."

[[openingen]]
eco = "B13"
naam = "Caro-Kann c4"
gespiegeld = true

[[openingen]]
eco = "D35"
`,
};

const HOSTILE_STRUCTURE = `id = "proef-vijandig"
naam = "Vijandig ${HOSTILE.replace(/"/g, '\\"')}"
spiegel = true

[pionnen.wit]
aanwezig = ["d4"]
afwezig_lijnen = ["c"]

[pionnen.zwart]
aanwezig = ["d5"]
afwezig_lijnen = ["e"]

[[plannen.zwart]]
naam = "Plan ${HOSTILE.replace(/"/g, '\\"')}"

[[overgangen]]
naar = "x"
via = "${HOSTILE.replace(/"/g, '\\"')}"
`;

// A user tabiya written by hand: its position is the one after 3...cxd5.
const hostileTabiya = (fen) => `id = "vijandige-tabiya"
type = "${HOSTILE.replace(/"/g, '\\"')}"
zetten = "1.e4 c6 ${HOSTILE.replace(/"/g, '\\"')}"
fen = "${fen}"
`;

// Runs `fn` with the program's tutor folders set to fresh folders holding
// `files` ({ structures: { name: text }, tabiyas: { name: text } }).
async function withUserFolders(files, fn) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-tutor-'));
  const dirs = { structures: path.join(root, 'structures'), tabiyas: path.join(root, 'tabiyas') };
  for (const [kind, dir] of Object.entries(dirs)) {
    fs.mkdirSync(dir);
    for (const [name, text] of Object.entries(files[kind] || {})) fs.writeFileSync(path.join(dir, name), text);
  }
  const saved = { s: process.env.MAROLIN_STRUCTURES_DIR, t: process.env.MAROLIN_TABIYAS_DIR };
  process.env.MAROLIN_STRUCTURES_DIR = dirs.structures;
  process.env.MAROLIN_TABIYAS_DIR = dirs.tabiyas;
  try {
    return await fn(dirs);
  } finally {
    for (const [key, value] of [['MAROLIN_STRUCTURES_DIR', saved.s], ['MAROLIN_TABIYAS_DIR', saved.t]]) {
      if (value === undefined) delete process.env[key];
      else process.env[key] = value;
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const NARROW = { width: 1280, height: 900 };
const openProgram = (extra = {}) => openPage({ viewport: NARROW, ...extra, mode: 'program', program: { pgn: GAMES, ...(extra.program || {}) } });

// Opens the stored game with `event` on Home at `ply`.
async function openGameAt(page, event, ply) {
  const id = await page.evaluate(async (ev) => {
    const answer = await apiGet('/api/games?limit=50');
    const row = answer.games.find((g) => g.event === ev);
    return row ? row.id : null;
  }, event);
  assert.notEqual(id, null, 'game ' + event + ' stored');
  assert.equal(await page.evaluate((i) => homeGame.openStored(i), id), true);
  await page.evaluate((n) => homeGame.setCurrent(homeGame.followFirst(n)), ply);
}

// Records, in the page, every classification request as it is sent
// (`__sent`: { fen, at }) and counts the answers as they arrive, before the
// panes draw them (`__classified`).
const recordClassify = (page) =>
  page.evaluate(() => {
    window.__sent = [];
    window.__classified = 0;
    const post = __marolinPage.apiPost;
    __marolinPage.apiPost = (p, body) => {
      const r = post(p, body);
      if (p === '/api/tutor/classify') {
        __sent.push({ fen: body.fen, at: performance.now() });
        r.then(() => window.__classified++);
      }
      return r;
    };
  });
const sent = (page) => page.evaluate(() => __sent.map((s) => s.fen));

// Waits until the classification of the current position is drawn: no
// request waiting for its delay, and the pane's text changed from `before`.
async function drawn(page, paneId, before) {
  await until(
    async () =>
      page.evaluate(([id, old]) => !tutorGroup.pending() && $(id).textContent !== old && !$(id).textContent.startsWith('Laden'), [paneId, before]),
    paneId + ' drawn',
  );
}

// The lines of a structure block as a reader sees them: header, then every
// line-like element's own text in document order. Read after the next
// rendering update: a block just drawn is laid out only then, and until it
// is its lines have no rendered text.
const blockLines = (page, index) =>
  page.evaluate(async (i) => {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const block = document.querySelectorAll('#paneTutor .tutor-struct')[i];
    const lines = [block.querySelector('summary').textContent];
    // As rendered: the line breaks of a text show as spaces.
    for (const el of block.querySelectorAll('.tutor-desc, .tutor-features > div, .tutor-heading, .tutor-label, .tutor-plan-head, .tutor-plan > .hint, .tutor-piece, .tutor-section > .hint, .tutor-openings')) {
      lines.push(el.innerText);
    }
    return lines;
  }, index);

describe('mirroring', () => {
  it('mirrors squares, then colour words, as every example says', async () => {
    const p = await openPage();
    const cases = [
      ['squares', 'Pc3-a4-c5', 'Pc6-a5-c4'],
      ['squares', 'b1-h7', 'b8-h2'],
      ['squares', 'e4e5', 'e5e4'],
      ['squares', 'c4 c5 d5', 'c5 c4 d4'],
      ['squares', 'Pf3 b2-b4', 'Pf6 b7-b5'],
      ['squares', 'A4 a9 i4 a0', 'A4 a9 i4 a0'],
      ['words', 'Wit', 'Zwart'],
      ['words', 'WIT', 'Zwart'],
      ['words', 'ZWARTE', 'Witte'],
      ['words', 'zwarte', 'witte'],
      ['words', 'witte', 'zwarte'],
      ['words', 'witveldige', 'zwartveldige'],
      ['words', 'zwartveldige', 'witveldige'],
      ['words', 'Zwartveld', 'Witveld'],
      ['words', 'witVELDIGE', 'zwartVELDIGE'],
      ['words', 'wit-zwart', 'zwart-wit'],
      ['words', 'wits zwarts witter witspeler', 'wits zwarts witter witspeler'],
      ['words', 'wit_ wit2 _zwart', 'wit_ wit2 _zwart'],
      ['words', 'éwit (zwart).', 'ézwart (wit).'],
      ['words', 'witveld2', 'witveld2'],
      ['text', 'Wit speelt c4, zwarte loper op c5 en d5', 'Zwart speelt c5, witte loper op c4 en d4'],
      ['text', 'de witveldige loper op b3', 'de zwartveldige loper op b6'],
      ['text', 'witspeler', 'witspeler'],
      // Black's moves ("...") are White's once mirrored, and White's moves
      // carry no dots; a move number keeps one full stop.
      ['text', 'ondersteund met ...f5 als het nodig is', 'ondersteund met f4 als het nodig is'],
      ['text', '...Pf6-e4, ...Te8-e6-h6 en ...Dd8-h4', 'Pf3-e5, Te1-e3-h3 en Dd1-h5'],
      ['text', '...cxd4, ...exd5 en ...Pbd7', 'cxd5, exd4 en Pbd2'],
      ['text', '...O-O en ...O-O-O', 'O-O en O-O-O'],
      ['text', '12...Lg4 en 7…e5', '12.Lg5 en 7.e4'],
      ['text', 'en dan... wachten', 'en dan... wachten'],
      ['plain', '...f5 en ...Pf6', '...f5 en ...Pf6'],
      ['plain', 'Wit c4', 'Wit c4'],
      ['plain', null, ''],
      ['text', undefined, ''],
    ];
    const got = await p.page.evaluate(
      (list) =>
        list.map(([kind, input]) => {
          if (kind === 'squares') return mirrorSquares(input);
          if (kind === 'words') return swapColourWords(input);
          return mirrorText(input, kind === 'text');
        }),
      cases,
    );
    assert.deepEqual(got, cases.map((c) => c[2]));
    await p.close();
  });
});

describe('tutor and tabiya panes', () => {
  it('show the exchange Caro-Kann as carlsbad with the colours reversed, and the exchange Queen\'s Gambit as carlsbad', async () => {
    const p = await openProgram();
    const { page } = p;
    await page.click('#tabTutor');
    await drawn(page, 'paneTutor', '');
    assert.equal(await page.textContent('#paneTutor'), 'Geen bekende structuur in deze stelling.');

    await openGameAt(page, 'Caro afruil', CARO_PLY);
    await drawn(page, 'paneTutor', 'Geen bekende structuur in deze stelling.');
    const caro = await blockLines(page, 0);
    assert.equal(caro[0], 'Carlsbad-structuur · d5-blokkades · gespiegeld (kleuren omgedraaid, velden meegespiegeld)');
    // Under "♙ Wit" the entry's plans for Black, mirrored: Black's knight on
    // e4 is White's knight on e5 here.
    const white = caro.indexOf('♙ Wit');
    assert.ok(white > 0 && caro[white + 1].startsWith('Paard op e5 · hefbomen: f4 · Pf3-e5, Pb1-d2-f3-e5 · velden: e5'), caro[white + 1]);
    // White's moves without Black's dots, and the light-squared bishop of
    // Black's entry a dark-squared one here.
    assert.equal(
      caro[white + 2],
      'Wit brengt een paard naar e5, ondersteund met f4 als het nodig is; het paard blokkeert en staat vlak bij de zwarte koning.',
    );
    assert.ok(
      caro.includes(
        '▽ L c1 (zwak) — De zwartveldige loper staat op dezelfde kleur als de pionnen op d4 en c3; hij moet naar f4 of g5 voordat Pbd2 de diagonaal c1-h6 afsluit.',
      ),
      caro.join('\n'),
    );
    assert.ok(caro.includes('♟ Zwart'));
    assert.ok(caro.some((l) => l.startsWith('⟲ reactie: Tegenspel op de koningsvleugel')), 'White\'s plans with their reactions under Black');
    await p.shot('tutor-caro-narrow');

    await openGameAt(page, 'Damegambiet afruil', 8);
    await drawn(page, 'paneTutor', await page.textContent('#paneTutor'));
    const qgd = await blockLines(page, 0);
    assert.equal(qgd[0], 'Carlsbad-structuur · d5-blokkades');
    assert.equal(qgd[qgd.indexOf('♙ Wit') + 1], 'Minderheidsaanval b4-b5 · hefbomen: b4, b5, bxc6 · Ta1-b1, Pc3-a4-c5 · velden: c6, c5');
    // The defence's title names the squares it defends.
    assert.ok(qgd.includes('e4 en f4 dekken · velden: e4, f4'), qgd.join('\n'));
    await p.assertClean();
    await p.close();
  });

  it('draws a user structure exactly: titles, sides, plans with reactions two levels deep, pieces, notes, transitions and openings', async () => {
    await withUserFolders({ structures: USER_STRUCTURES }, async () => {
      const p = await openProgram();
      const { page } = p;
      await page.click('#tabTutor');
      await openGameAt(page, 'Caro afruil', CARO_PLY);
      await until(async () => (await page.locator('#paneTutor .tutor-struct').count()) === 4, 'four structures');
      const titles = await page.$$eval('#paneTutor summary', (els) => els.map((e) => e.textContent));
      assert.deepEqual(titles, [
        'Proef gewoon · gespiegeld (kleuren omgedraaid, velden meegespiegeld)',
        'Eigen spiegelnaam · gespiegeld (kleuren omgedraaid, velden meegespiegeld)',
        'Proef omgekeerd reversed · proef · ⚒ concept · gespiegeld (kleuren omgedraaid, velden meegespiegeld)',
        'Carlsbad-structuur · d5-blokkades · gespiegeld (kleuren omgedraaid, velden meegespiegeld)',
      ]);
      // Entries without content: the title alone, no side heading.
      assert.deepEqual(await blockLines(page, 0), [titles[0]]);
      assert.deepEqual(await blockLines(page, 1), [titles[1]]);

      assert.deepEqual(await blockLines(page, 2), [
        titles[2],
        'Zwart speelt op c5 en e5.',
        '• Het zwarte veld d4',
        '• wits plan',
        '♙ Wit',
        'Plan Z · hefbomen: e4 · Pc6-a5-c4 · velden: e5',
        'Wit speelt e4.',
        '⟲ reactie: Reactie een',
        'Zwart antwoordt met f5.',
        '⟲ reactie: Reactie twee',
        'verdediging:',
        'Dekken',
        'standaardoffers:',
        'Offer op h7',
        '▲ L c1/f4 (sterk) — zwartveldige loper',
        '▽ pion d4 (zwak)',
        '⏳ Eindspel',
        '• Zwart c5',
        '↷ Kan overgaan in',
        '• via c5 naar wit-c4 — Wit ruilt.',
        'openingen: B13 Caro-Kann c4 (gespiegeld) · D35',
      ]);
      // The name of the transition's via is bold; the move sequence of a
      // piece judgement too.
      assert.deepEqual(await page.$$eval('#paneTutor .tutor-struct:nth-child(3) .tutor-section b', (els) => els.map((e) => e.textContent)), ['c5']);
      // Margins: a reaction 16 px in from its plan, a reaction to it 32 px
      // further (48 px from the plan); 7 px above a plan, 2 px above a reaction.
      const geometry = await page.evaluate(() => {
        const plans = [...document.querySelectorAll('#paneTutor .tutor-struct:nth-child(3) .tutor-side > .tutor-plan')];
        const top = plans[0];
        const one = top.querySelector(':scope > .tutor-plan');
        const two = one.querySelector(':scope > .tutor-plan');
        const left = (e) => e.getBoundingClientRect().left;
        const margin = (e) => [getComputedStyle(e).marginLeft, getComputedStyle(e).marginTop];
        return { one: left(one) - left(top), two: left(two) - left(top), margins: [top, one, two].map(margin) };
      });
      assert.deepEqual(geometry, { one: 16, two: 48, margins: [['0px', '7px'], ['16px', '2px'], ['32px', '2px']] });
      await p.shot('tutor-user-structures');
      await p.assertClean();
      await p.close();
    });
  });

  it('show texts of user files literally, badge labels and kinds included', async () => {
    const fen = 'rnbqkbnr/pp2pppp/8/3p4/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 0 4';
    await withUserFolders({ structures: { 'proef-vijandig.toml': HOSTILE_STRUCTURE }, tabiyas: { 'vijandig.toml': hostileTabiya(fen) } }, async () => {
      const p = await openProgram();
      const { page } = p;
      await page.click('#tabTutor');
      await openGameAt(page, 'Caro afruil', CARO_PLY);
      await until(async () => (await page.locator('#paneTutor .tutor-struct').count()) === 2, 'two structures');
      const lines = await blockLines(page, 0);
      assert.equal(lines[0], 'Vijandig ' + HOSTILE + ' · gespiegeld (kleuren omgedraaid, velden meegespiegeld)');
      assert.ok(lines.includes('Plan ' + HOSTILE), lines.join('\n'));
      assert.ok(lines.includes('• via ' + HOSTILE + ' naar x'), lines.join('\n'));

      await page.click('#tabTabiya');
      await until(async () => (await page.locator('#paneTabiya .tabiya-hit').count()) === 1, 'the user tabiya');
      assert.deepEqual(await page.$eval('#paneTabiya .tabiya-hit', (e) => [e.querySelector('b').textContent, e.querySelector('.tabiya-badge').textContent, e.querySelector('.tabiya-moves').textContent]), [
        'vijandige-tabiya',
        HOSTILE,
        '1.e4 c6 ' + HOSTILE,
      ]);
      assert.equal(await page.locator('#paneTutor img, #paneTabiya img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.assertClean();
      await p.close();
    });
  });

  it('draws the tabiya cards: names, badges and their colours, moves, explanation and continuations', async () => {
    const p = await openProgram();
    const { page } = p;
    await page.click('#tabTabiya');
    await drawn(page, 'paneTabiya', '');
    assert.equal(await page.textContent('#paneTabiya'), 'Deze stelling is geen bekende tabiya.');
    await openGameAt(page, 'Caro afruil', 13);
    await until(async () => (await page.locator('#paneTabiya .tabiya-hit').count()) > 0, 'a tabiya');
    const card = await page.$eval('#paneTabiya .tabiya-hit', (e) => ({
      head: [...e.querySelector('.tabiya-head').children].map((c) => c.textContent),
      moves: e.querySelector('.tabiya-moves').textContent,
      uitleg: e.querySelector('.tabiya-uitleg').textContent,
      badge: [getComputedStyle(e.querySelector('.tabiya-badge')).color, getComputedStyle(e.querySelector('.tabiya-head')).color],
    }));
    assert.deepEqual(card.head, ['Caro-Kann afruilvariant — Carlsbad met omgekeerde kleuren', 'hoofdlijn', 'B13', '· Caro-Kann', '→ carlsbad']);
    assert.equal(card.moves, '1.e4 c6 2.d4 d5 3.exd5 cxd5 4.Ld3 Pc6 5.c3 Pf6 6.Lf4 Lg4 7.Db3');
    assert.match(card.uitleg, /^De Carlsbad-structuur met een tempo meer voor wit/);
    // "hoofdlijn" in the surrounding text colour.
    assert.equal(card.badge[0], card.badge[1]);

    // The kinds of the badge table and outside it, on cards drawn from an
    // answer of our own (the catalogue has no tabiya without a kind).
    const badges = await page.evaluate(() => {
      const host = document.createElement('div');
      host.id = 'badgeHost';
      document.body.append(host);
      const panel = createTabiyaPanel({ panelId: 'badgeHost' });
      const kinds = ['splitsing', 'theorie', 'dubieus', 'eigen soort', undefined];
      panel.render({
        tabiyas: kinds.map((type, i) => ({ id: 'id-' + i, type, vervolgen: i ? [] : [{ zet: '5.Pf3', naam: 'Rustig', uitleg: 'dekt e5' }, { zet: '5.c4' }] })),
      });
      const out = [...host.querySelectorAll('.tabiya-hit')].map((c) => {
        const b = c.querySelector('.tabiya-badge');
        return [c.querySelector('b').textContent, b.textContent, getComputedStyle(b).color === getComputedStyle(c).color ? 'text' : getComputedStyle(b).color, getComputedStyle(b).borderTopColor === getComputedStyle(b).color];
      });
      const next = [...host.querySelectorAll('.tabiya-next > div')].map((d) => d.textContent);
      host.remove();
      return { out, next };
    });
    assert.deepEqual(badges.out, [
      ['id-0', 'splitsing', 'rgb(91, 157, 217)', true],
      ['id-1', 'theorie', 'rgb(201, 162, 39)', true],
      ['id-2', 'dubieus', 'rgb(217, 91, 91)', true],
      ['id-3', 'eigen soort', 'text', true],
      ['id-4', '?', 'text', true],
    ]);
    assert.deepEqual(badges.next, ['↳ 5.Pf3 — Rustig · dekt e5', '↳ 5.c4']);
    await p.assertClean();
    await p.close();
  });

  it('shows a user tabiya saved through the route from the next request on, after announcing it', async () => {
    await withUserFolders({}, async () => {
      const p = await openProgram();
      const { page } = p;
      await recordClassify(page);
      await page.click('#tabTabiya');
      await openGameAt(page, 'Caro afruil', CARO_PLY);
      // On a slow machine the tab, the game's start and its position may
      // each be asked for: wait for the answer about the position shown.
      await until(
        () => page.evaluate(() => !tutorGroup.pending() && __sent.length > 0 && __sent[__sent.length - 1].fen === homeGame.current().fen && __classified === __sent.length),
        'the position shown classified',
      );
      await drawn(page, 'paneTabiya', '');
      assert.equal(await page.textContent('#paneTabiya'), 'Deze stelling is geen bekende tabiya.');
      const saved = await page.evaluate(async () => {
        let events = 0;
        document.addEventListener('mrl:tabiyas-changed', (e) => (events += e.detail === undefined || e.detail === null ? 1 : 100));
        const r = await saveTabiya('id = "mijn-afruil"\nnaam = "Mijn afruil"\ntype = "theorie"\nzetten = "1.e4 c6 2.d4 d5 3.exd5 cxd5"\n');
        return { ok: r.ok, fen: r.data.fen, events };
      });
      assert.deepEqual(saved, { ok: true, fen: await page.evaluate(() => homeGame.current().fen), events: 1 });
      // The pane keeps what it showed until its next request.
      assert.equal(await page.textContent('#paneTabiya'), 'Deze stelling is geen bekende tabiya.');
      await page.click('#hPrev');
      await page.click('#hNext');
      await until(async () => (await page.locator('#paneTabiya .tabiya-hit').count()) === 1, 'the saved tabiya');
      assert.deepEqual(await page.$$eval('#paneTabiya .tabiya-head > *', (els) => els.map((e) => e.textContent)), ['Mijn afruil', 'theorie']);
      // A failed save announces nothing.
      const failed = await page.evaluate(async () => {
        let events = 0;
        document.addEventListener('mrl:tabiyas-changed', () => events++);
        const r = await saveTabiya('id = "Fout!"\nzetten = "1.e4"\n');
        const d = await deleteTabiya('mijn-afruil');
        return { r: [r.ok, r.data.error], d: d.ok, events };
      });
      assert.deepEqual(failed, { r: [false, "ongeldige id (gebruik a-z, 0-9, '-', '_')"], d: true, events: 1 });
      await p.assertClean();
      await p.close();
    });
  });
});

describe('pane layout', () => {
  it('styles the parts of a structure block and of a tabiya card as drawn', async () => {
    const p = await openPage();
    const got = await p.page.evaluate(() => {
      const host = (id, cls) => {
        const el = document.createElement('div');
        el.id = id;
        el.className = cls;
        el.style.cssText = 'position:fixed;inset:0;z-index:60;background:var(--bg)';
        document.body.append(el);
        return el;
      };
      const tutorHost = host('styleTutor', 'tutor-pane');
      createTutorPanel({ panelId: 'styleTutor' }).render({
        structuren: [
          {
            naam: 'Blok',
            gespiegeld: false,
            structuur: {
              familie: 'fam',
              beschrijving: 'uitleg',
              kenmerken: ['k'],
              plannen: { wit: [{ naam: 'P', hefbomen: ['b4'] }] },
              verdediging: { wit: [{ naam: 'V' }] },
              stukken: { wit: { sterk: [{ stuk: 'L', velden: ['c4'], uitleg: 'goed' }] } },
              eindspel: { overwegingen: ['e'] },
              openingen: [{ eco: 'D35' }],
            },
          },
          // A row without an entry: its name alone.
          { naam: 'Zonder inhoud', gespiegeld: false },
        ],
      });
      const blocks = tutorHost.querySelectorAll('.tutor-struct');
      const b = blocks[0];
      const cs = (el) => getComputedStyle(el);
      const hint = (el) => el.classList.contains('hint');
      const q = (sel) => b.querySelector(sel);
      const tutor = {
        pane: [cs(tutorHost).paddingTop, cs(tutorHost).paddingLeft, cs(tutorHost).fontSize, cs(tutorHost).lineHeight],
        open: b.open,
        head: [cs(q('summary')).cursor, q('summary > b').textContent, [...q('summary').querySelectorAll('span')].every(hint)],
        desc: [hint(q('.tutor-desc')), cs(q('.tutor-desc')).marginTop],
        features: cs(q('.tutor-features')).marginTop,
        side: [cs(q('.tutor-side')).marginTop, cs(q('.tutor-heading')).fontWeight],
        planHead: [q('.tutor-plan-head > b').textContent, hint(q('.tutor-plan-head > span'))],
        label: [q('.tutor-label').textContent, hint(q('.tutor-label')), cs(q('.tutor-label')).marginTop],
        piece: [cs(q('.tutor-piece')).marginTop, q('.tutor-piece > b').textContent, q('.tutor-piece > span.hint').textContent],
        sections: [...b.querySelectorAll('.tutor-section')].map((s) => [cs(s).marginTop, cs(s.querySelector('.tutor-heading')).fontWeight, [...s.querySelectorAll(':scope > div:not(.tutor-heading)')].every(hint)]),
        openings: [hint(q('.tutor-openings')), cs(q('.tutor-openings')).marginTop],
        second: [cs(blocks[1]).marginTop, blocks[1].textContent, blocks[1].children.length],
      };

      const tabiyaHost = host('styleTabiya', 'tabiya-pane');
      createTabiyaPanel({ panelId: 'styleTabiya' }).render({
        tabiyas: [
          { naam: 'T', type: 'theorie', eco: 'B13', opening: 'Caro', structuur: 'carlsbad', zetten: '1.e4', uitleg: '  a   b\nc  ', vervolgen: [{ zet: '4.c4', naam: 'Panov' }] },
          { id: 'tweede' },
        ],
      });
      const cards = tabiyaHost.querySelectorAll('.tabiya-hit');
      const c = cards[0];
      const t = (sel) => c.querySelector(sel);
      const tabiya = {
        pane: [cs(tabiyaHost).paddingTop, cs(tabiyaHost).paddingLeft, cs(tabiyaHost).fontSize, cs(tabiyaHost).lineHeight],
        card: [cs(c).borderTopWidth, cs(c).borderTopStyle, cs(c).borderTopColor, cs(c).borderTopLeftRadius, cs(c).paddingTop, cs(c).paddingLeft, cs(c).marginBottom, cs(cards[1]).marginBottom],
        head: [cs(t('.tabiya-head')).display, cs(t('.tabiya-head')).flexWrap, cs(t('.tabiya-head')).alignItems, cs(t('.tabiya-head')).columnGap],
        badge: [cs(t('.tabiya-badge')).borderTopWidth, cs(t('.tabiya-badge')).borderTopLeftRadius, cs(t('.tabiya-badge')).paddingLeft, cs(t('.tabiya-badge')).paddingTop, cs(t('.tabiya-badge')).fontSize, cs(t('.tabiya-badge')).whiteSpace],
        moves: [cs(t('.tabiya-moves')).display, cs(t('.tabiya-moves')).marginTop, cs(t('.tabiya-moves')).fontSize, cs(t('.tabiya-moves')).wordBreak, cs(t('.tabiya-moves')).fontFamily.includes('monospace'), cs(t('.tabiya-moves')).color === cs(tabiyaHost).color],
        uitleg: [hint(t('.tabiya-uitleg')), cs(t('.tabiya-uitleg')).marginTop, t('.tabiya-uitleg').innerText],
        next: [cs(t('.tabiya-next')).marginTop, cs(t('.tabiya-next > div')).paddingLeft, hint(t('.tabiya-next > div')), cs(t('.tabiya-zet')).fontWeight, cs(t('.tabiya-zet')).color === cs(tabiyaHost).color],
        hintHead: [...t('.tabiya-head').querySelectorAll('span:not(.tabiya-badge)')].map((s) => [s.textContent, hint(s)]),
      };
      tutorHost.remove();
      tabiyaHost.remove();
      return { tutor, tabiya };
    });
    assert.deepEqual(got.tutor, {
      pane: ['12px', '14px', '12px', '18px'],
      open: true,
      head: ['pointer', 'Blok', true],
      desc: [true, '4px'],
      features: '4px',
      side: ['8px', '600'],
      planHead: ['P', true],
      label: ['verdediging:', true, '6px'],
      piece: ['2px', 'L c4', '(sterk) — goed'],
      sections: [['8px', '600', true]],
      openings: [true, '8px'],
      second: ['6px', 'Zonder inhoud', 1],
    });
    assert.deepEqual(got.tabiya, {
      pane: ['12px', '14px', '12px', '18px'],
      // The page's line colour.
      card: ['1px', 'solid', 'rgb(53, 58, 68)', '6px', '8px', '10px', '8px', '0px'],
      head: ['flex', 'wrap', 'center', '8px'],
      badge: ['1px', '4px', '6px', '0px', '11px', 'nowrap'],
      moves: ['block', '3px', '11px', 'break-all', true, true],
      uitleg: [true, '4px', 'a b\nc'],
      next: ['6px', '10px', true, '700', true],
      hintHead: [['B13', true], ['· Caro', true], ['→ carlsbad', true]],
    });
    await p.assertClean();
    await p.close();
  });
});

describe('classification requests', () => {
  it('sends one request for ten quick steps, drops an overtaken answer and shows failures in both panes', async () => {
    const p = await openProgram();
    const { page } = p;
    await page.click('#tabTabiya');
    await openGameAt(page, 'Caro afruil', 0);
    await drawn(page, 'paneTabiya', '');
    await recordClassify(page);
    // Ten steps at once, far less than 150 ms apart.
    const stepped = await page.evaluate(() => {
      for (let i = 0; i < 10; i++) homeGame.setCurrent(homeGame.followFirst(i + 1));
      return performance.now();
    });
    await until(async () => !(await page.evaluate(() => tutorGroup.pending())), 'the request sent');
    const calls = await page.evaluate(() => __sent);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].fen, await page.evaluate(() => homeGame.current().fen));
    assert.ok(calls[0].at - stepped >= 150, 'sent after the delay: ' + (calls[0].at - stepped));

    // The first answer held back until a later one was drawn: it is dropped.
    await until(async () => (await page.evaluate(() => __classified)) === 1, 'answered');
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let first = true;
    await page.route('**/api/tutor/classify', async (route) => {
      if (first) {
        first = false;
        await held;
      }
      await route.fallback();
    });
    await openGameAt(page, 'Caro afruil', CARO_PLY);
    await until(async () => (await sent(page)).length === 2, 'the first request sent');
    await openGameAt(page, 'Caro afruil', 13);
    await until(async () => (await page.locator('#paneTabiya .tabiya-hit').count()) === 1, 'the later answer drawn');
    release();
    await until(async () => (await page.evaluate(() => window.__classified)) === 3, 'the held answer arrived');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.locator('#paneTabiya .tabiya-hit').count(), 1);
    await page.unroute('**/api/tutor/classify');

    // A failure: "Fout: " and the error text, in both panes.
    await page.evaluate(() => sidePanel.show('tutor'));
    await page.evaluate(() => requestClassification('geen fen'));
    await until(async () => (await page.textContent('#paneTutor')).startsWith('Fout: '), 'failure shown');
    const error = await page.evaluate(async () => (await apiPost('/api/tutor/classify', { fen: 'geen fen' })).data.error);
    assert.equal(await page.textContent('#paneTutor'), 'Fout: ' + error);
    assert.equal(await page.textContent('#paneTabiya'), 'Fout: ' + error);
    await p.assertClean();
    await p.close();
  });

  it('shows "Fout: ?" in both panes for a failure without an error text', async () => {
    const p = await openProgram();
    const { page } = p;
    await page.click('#tabTutor');
    await drawn(page, 'paneTutor', '');
    // Answers the program itself never gives: a failure status whose body
    // names no error.
    for (const body of ['{}', 'null', '{"error":""}']) {
      await page.route('**/api/tutor/classify', (route) => route.fulfill({ status: 500, contentType: 'application/json', body }));
      await page.evaluate(() => ($('paneTutor').textContent = $('paneTabiya').textContent = 'vorige'));
      await page.evaluate(() => requestClassification(homeGame.current().fen));
      await until(async () => (await page.textContent('#paneTutor')) !== 'vorige', 'failure shown for ' + body);
      assert.deepEqual([await page.textContent('#paneTutor'), await page.textContent('#paneTabiya')], ['Fout: ?', 'Fout: ?'], body);
      await page.unroute('**/api/tutor/classify');
    }
    await p.assertClean();
    await p.close();
  });

  it('asks again after a tab switch or a resize that leaves a pane shown, and not otherwise', async () => {
    const p = await openProgram();
    const { page } = p;
    await openGameAt(page, 'Caro afruil', CARO_PLY);
    await page.click('#tabTutor');
    await drawn(page, 'paneTutor', '');
    await recordClassify(page);
    const fen = await page.evaluate(() => homeGame.current().fen);
    // Resize events are handled before the next frame.
    const resize = async (width) => {
      await page.setViewportSize({ width, height: 900 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    };
    const settled = async (count, what) => until(async () => !(await page.evaluate(() => tutorGroup.pending())) && (await sent(page)).length === count, what);

    await page.click('#tabTabiya');
    await settled(1, 'asked for the tabiya tab');
    await resize(1200);
    await settled(2, 'asked after the resize');
    assert.deepEqual(await sent(page), [fen, fen]);

    // Outside the group neither a tab switch nor a resize asks.
    await page.click('#tabPartijen');
    await resize(1280);
    await page.click('#tabTree');
    assert.equal(await page.evaluate(() => tutorGroup.pending()), false);
    assert.equal((await sent(page)).length, 2);
    await p.assertClean();
    await p.close();
  });

  it('asks nothing while neither pane shows, and keeps the tabiya pane in step on a narrow window', async () => {
    const p = await openProgram();
    const { page } = p;
    await recordClassify(page);
    await openGameAt(page, 'Caro afruil', CARO_PLY);
    await page.click('#tabPartijen');
    await page.click('#hNext');
    await page.evaluate(() => requestClassification(homeGame.current().fen));
    assert.equal(await page.evaluate(() => tutorGroup.pending()), false);
    assert.deepEqual(await sent(page), []);

    await page.click('#tabTabiya');
    for (const ply of [10, 13]) {
      await openGameAt(page, 'Caro afruil', ply);
      const fen = await page.evaluate(() => homeGame.current().fen);
      await until(async () => !(await page.evaluate(() => tutorGroup.pending())) && (await sent(page)).at(-1) === fen, 'asked at ' + ply);
    }
    await until(async () => (await page.locator('#paneTabiya .tabiya-hit').count()) === 1, 'the tabiya at 7.Db3');
    await p.assertClean();
    await p.close();
  });
});

describe('opening label', () => {
  it('hides at the start position and after an empty answer, and shows the deepest known opening', async () => {
    const p = await openProgram();
    const { page } = p;
    assert.equal(await page.getAttribute('#homeOpening', 'title'), 'ECO/opening van de stelling op het bord (transpositie-proof)');
    await openGameAt(page, 'Caro afruil', CARO_PLY);
    await page.locator('#homeOpening').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#homeOpening b'), /^B1\d$/);
    await page.click('#hBegin');
    await page.locator('#homeOpening').waitFor({ state: 'hidden' });
    assert.equal(await page.textContent('#homeOpening'), '');
    // A set-up position that no opening reaches: hidden and empty after a move.
    await page.evaluate(() => homeGame.showSearched('4k3/8/8/8/8/8/4P3/4K3 w - - 0 1'));
    await page.evaluate(async () => {
      window.__openings = [];
      const post = __marolinPage.apiPost;
      __marolinPage.apiPost = (p, body) => {
        const r = post(p, body);
        if (p === '/api/opening') r.then((a) => __openings.push(a));
        return r;
      };
      const r = await apiPost('/api/play', { fen: homeGame.current().fen, uci: 'e2e4' });
      homeGame.addMove(r.data);
    });
    await until(async () => (await page.evaluate(() => __openings.length)) === 1, 'the opening answered');
    // The label's own continuation runs after ours.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await page.evaluate(() => [__openings[0].ok, __openings[0].data]), [true, null]);
    assert.deepEqual(await page.evaluate(() => [$('homeOpening').hidden, $('homeOpening').textContent]), [true, '']);
    await p.assertClean();
    await p.close();
  });

  it('asks once per pause with the line from the start, and draws only the answer to the latest request', async () => {
    const p = await openProgram();
    const { page } = p;
    // Every opening request as it is sent (its FENs), and the answers as
    // they arrive, before the label draws them.
    await page.evaluate(() => {
      window.__lines = [];
      window.__answered = 0;
      const post = __marolinPage.apiPost;
      window.__unrecordedPost = post;
      __marolinPage.apiPost = (p, body) => {
        const r = post(p, body);
        if (p === '/api/opening') {
          __lines.push(body.fens);
          r.then(() => window.__answered++);
        }
        return r;
      };
    });
    const label = () => page.evaluate(() => ($('homeOpening').hidden ? null : $('homeOpening').textContent));
    // The label an answer for the first `ply` positions of the game gives.
    const expected = (ply) =>
      page.evaluate(async (n) => {
        const fens = [];
        for (let i = 0; i <= n; i++) fens.push(homeGame.followFirst(i).fen);
        const r = await __unrecordedPost('/api/opening', { fens });
        return r.data.eco + ' ' + r.data.name;
      }, ply);

    await openGameAt(page, 'Caro afruil', 0);
    const line = await page.evaluate(() => Array.from({ length: 11 }, (_, i) => homeGame.followFirst(i).fen));
    // Ten steps at once: one request, 150 ms after the last, for the whole
    // line from the start position to the position on the board.
    await page.evaluate(() => {
      for (let i = 1; i <= 10; i++) homeGame.setCurrent(homeGame.followFirst(i));
    });
    await until(async () => (await page.evaluate(() => __answered)) === 1 && (await label()) !== null, 'the label drawn');
    assert.deepEqual(await page.evaluate(() => __lines), [line]);
    const at10 = await expected(10);
    assert.equal(await label(), at10);

    // An answer overtaken by a later request is dropped: the first one is
    // held back until the later one is drawn.
    const at2 = await expected(2);
    const at6 = await expected(6);
    assert.notEqual(at2, at6, 'the two positions have labels of their own');
    let release;
    let held = new Promise((resolve) => (release = resolve));
    let first = true;
    await page.route('**/api/opening', async (route) => {
      if (first) {
        first = false;
        await held;
      }
      await route.fallback();
    });
    await openGameAt(page, 'Caro afruil', 2);
    await until(async () => (await page.evaluate(() => __lines.length)) === 2, 'the first request sent');
    await openGameAt(page, 'Caro afruil', 6);
    await until(async () => (await label()) === at6, 'the later answer drawn');
    release();
    await until(async () => (await page.evaluate(() => __answered)) === 3, 'the held answer arrived');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await label(), at6);

    // Back at the start position a request under way is discarded.
    first = true;
    held = new Promise((resolve) => (release = resolve));
    await openGameAt(page, 'Caro afruil', 4);
    await until(async () => (await page.evaluate(() => __lines.length)) === 4, 'a request under way');
    await page.click('#hBegin');
    assert.equal(await label(), null);
    release();
    await until(async () => (await page.evaluate(() => __answered)) === 4, 'the discarded answer arrived');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await page.evaluate(() => [$('homeOpening').hidden, $('homeOpening').textContent]), [true, '']);
    await page.unroute('**/api/opening');
    await p.assertClean();
    await p.close();
  });
});

describe('side group and tutor workspace', () => {
  // What shows of the side group.
  const groupState = (page) =>
    page.evaluate(() => {
      const shown = (id) => !$(id).hidden && $(id).getClientRects().length > 0;
      return {
        tab: sidePanel.tab(),
        panes: ['paneRow', 'paneTutor', 'paneTabiya', 'tutorMini', 'panePositie'].filter(shown),
        buttons: ['homeTutorBtn', 'tabZetten', 'tabPartijen', 'tabTree', 'tabTutor', 'tabTabiya', 'tabPositie'].filter(shown),
        on: ['homeTutorBtn', 'tabTutor', 'tabTabiya', 'tabPositie', 'tabTree'].filter((id) => $(id).classList.contains('on')),
        borders: [
          getComputedStyle($('paneTabiya')).borderLeft,
          getComputedStyle($('tutorMini')).borderTop,
          getComputedStyle($('panePositie')).borderTop,
        ].map((b) => (b.startsWith('1px solid') ? '1px' : b.split(' ')[0])),
      };
    });

  const WORKSPACE = {
    tab: 'tutor',
    panes: ['paneTutor', 'paneTabiya', 'tutorMini', 'panePositie'],
    buttons: ['homeTutorBtn', 'tabZetten', 'tabPartijen', 'tabTree', 'tabTutor'],
    on: ['homeTutorBtn', 'tabTutor'],
    borders: ['1px', '1px', '1px'],
  };

  it('opens the workspace at 1400 px with 🎓, turns it into the tutor pane below 1400 px and back, and returns to the tab from before', async () => {
    const p = await openProgram({ viewport: { width: 1400, height: 900 } });
    const { page } = p;
    await recordClassify(page);
    await openGameAt(page, 'Caro afruil', CARO_PLY);
    let s = await groupState(page);
    assert.deepEqual([s.tab, s.buttons.includes('homeTutorBtn'), s.buttons.includes('tabTabiya'), s.buttons.includes('tabPositie'), s.buttons.includes('tabTutor')], ['tree', true, false, false, true]);

    await page.click('#homeTutorBtn');
    assert.deepEqual(await groupState(page), WORKSPACE);
    // The side panel takes the free width beside the board.
    const widths = await page.evaluate(() => {
      const style = getComputedStyle($('sidePanel'));
      return [style.flexGrow, style.minWidth, Math.round($('homeBoardCol').getBoundingClientRect().right + 40 >= $('sidePanel').getBoundingClientRect().left)];
    });
    assert.deepEqual(widths, ['1', '0px', 1]);
    // The Positie pane spans the workspace under the tutor and tabiya panes.
    const spans = await page.evaluate(() => {
      const side = $('paneSide').getBoundingClientRect();
      const positie = $('panePositie').getBoundingClientRect();
      const tutor = $('paneTutor').getBoundingClientRect();
      return [Math.round(positie.width) === Math.round(side.width), positie.top >= tutor.bottom - 1];
    });
    assert.deepEqual(spans, [true, true]);
    await until(async () => (await page.textContent('#tutorMini')).startsWith('Verkenner — 1 partij(en)'), 'the mini explorer');
    await until(async () => (await page.locator('#paneTutor .tutor-struct').count()) === 1 && (await page.locator('#paneTabiya .hint').count()) > 0, 'both panes');
    assert.equal(await page.isVisible('#btnAnalyse.on'), true);
    await p.shot('workspace-1400');

    // A move in the mini explorer plays on the board; the group follows.
    await page.click('#tutorMini .tutor-mini-row');
    await until(async () => (await page.evaluate(() => homeGame.current().san)) === 'Bd3', 'played from the mini explorer');
    const fen = await page.evaluate(() => homeGame.current().fen);
    await until(async () => (await sent(page)).at(-1) === fen && (await page.textContent('#tutorMini')).startsWith('Verkenner'), 'followed');

    await page.setViewportSize({ width: 1399, height: 900 });
    await until(async () => (await groupState(page)).buttons.includes('tabTabiya'), 'narrowed');
    assert.deepEqual(await groupState(page), {
      tab: 'tutor',
      panes: ['paneTutor'],
      buttons: ['tabZetten', 'tabPartijen', 'tabTree', 'tabTutor', 'tabTabiya', 'tabPositie'],
      on: ['tabTutor'],
      borders: ['0px', '0px', '0px'],
    });
    await p.shot('tutor-1399');
    await page.click('#tabTabiya');
    assert.deepEqual((await groupState(page)).panes, ['paneTabiya']);
    await page.click('#tabTutor');

    await page.setViewportSize({ width: 1600, height: 900 });
    await until(async () => (await groupState(page)).buttons.includes('homeTutorBtn'), 'widened');
    assert.deepEqual(await groupState(page), WORKSPACE);
    await p.shot('workspace-1600');

    await page.click('#homeTutorBtn');
    s = await groupState(page);
    assert.deepEqual([s.tab, s.panes.includes('paneRow'), s.on], ['tree', true, ['tabTree']]);
    await p.assertClean();
    await p.close();
  });

  it('starts the analysis with the positie pane and restarts it once on leaving, and 🎓 brings back "partijen"', async () => {
    const p = await openProgram({ viewport: { width: 1100, height: 900 } });
    const { page } = p;
    // The page sets up the system's engine by itself once it has started.
    await until(async () => !!(await page.evaluate(() => apiGet('/api/engines'))).active, 'the engine the page sets up');
    await page.evaluate(() => {
      window.__restarts = 0;
      const restart = homeBoardView.restartAnalysis;
      homeBoardView.restartAnalysis = () => {
        window.__restarts++;
        restart();
      };
    });
    assert.equal(await page.isVisible('#btnAnalyse.on'), false);
    await page.click('#tabPositie');
    assert.deepEqual(await page.evaluate(() => [$('btnAnalyse').classList.contains('on'), window.__restarts, $('panePositie').hidden]), [true, 0, false]);
    assert.equal(await page.textContent('#panePositie .pos-body'), 'Engine rekent varianten…');
    await page.click('#tabZetten');
    assert.equal(await page.evaluate(() => window.__restarts), 1);
    await page.click('#tabPartijen');
    assert.equal(await page.evaluate(() => window.__restarts), 1);

    await page.setViewportSize({ width: 1400, height: 900 });
    await until(async () => !(await page.evaluate(() => $('homeTutorBtn').hidden)), 'wide');
    await page.click('#homeTutorBtn');
    assert.deepEqual((await groupState(page)).panes, WORKSPACE.panes);
    await page.click('#homeTutorBtn');
    assert.equal(await page.evaluate(() => sidePanel.tab()), 'partijen');
    await p.assertClean();
    await p.close();
  });

  it('restarts a running analysis with eight lines for the positie pane, and once more on leaving it', async () => {
    const p = await openProgram({ viewport: { width: 1100, height: 900 } });
    const { page } = p;
    // The line count of every analysis stream the page opens, and its position.
    const streams = [];
    const fens = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname !== '/api/eval') return;
      streams.push(u.searchParams.get('lines'));
      fens.push(u.searchParams.get('fen'));
    });
    await page.evaluate(() => {
      window.__restarts = 0;
      const restart = homeBoardView.restartAnalysis;
      homeBoardView.restartAnalysis = () => {
        window.__restarts++;
        restart();
      };
    });
    await openGameAt(page, 'Caro afruil', CARO_PLY);
    await page.click('#btnAnalyse');
    await until(async () => streams.length === 1, 'the analysis running');
    const normal = streams[0];
    assert.notEqual(normal, '8');

    // Read in the same turn as the click: the engine's first update may
    // follow at once.
    assert.equal(await page.evaluate(() => ($('tabPositie').click(), $('panePositie').querySelector('.pos-body').textContent)), 'Engine rekent varianten…');
    await until(async () => streams.length === 2, 'the analysis restarted');
    assert.deepEqual([streams[1], await page.evaluate(() => window.__restarts)], ['8', 1]);
    // A position change writes the wait again; the analysis follows it
    // with eight lines.
    assert.equal(
      await page.evaluate(() => (homeGame.setCurrent(homeGame.followFirst(7)), $('panePositie').querySelector('.pos-body').textContent)),
      'Engine rekent varianten…',
    );
    const fen = await page.evaluate(() => homeGame.current().fen);
    await until(async () => fens.at(-1) === fen, 'the analysis of the new position');
    assert.equal(streams.at(-1), '8');

    const before = streams.length;
    await page.click('#tabZetten');
    await until(async () => streams.length > before, 'restarted on leaving');
    assert.equal(await page.evaluate(() => window.__restarts), 2);
    assert.deepEqual([streams.at(-1), fens.at(-1), streams.length], [normal, fen, before + 1]);
    await p.assertClean();
    await p.close();
  });
});
