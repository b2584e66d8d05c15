// Home's notation against the real program: a step (→, ←, Home, End, a
// click on a move) changes the highlighted move and nothing else of the
// list, with the board and the scroll following; an edit (a NAG, a
// comment, an added move or variation, a deletion, a promotion) writes only
// the moves it changes, and what it leaves is what a whole drawing of the
// tree draws. Also on views the program shows in part, and on a tree large
// enough that the list is written in slices after it first shows.
//
// A MutationObserver over the list records every change; each move element
// is known by its identity, so a list drawn again, even to the same
// markup, shows as such.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { Backend } = require('./helpers/backend');
const { BOOM, FILLERS, checkStep, listAndWholeDrawing, listChanges, shownNode, watchList } = require('./helpers/notation-watch');

after(closeBrowser);

const KORT = '[Event "Kort"]\n[White "Visser"]\n[Black "Mulder"]\n[Result "*"]\n\n1. d4 d5 2. c4 *\n';

// The moves of BOOM in the list, by their place.
const E4 = 0;
const D4 = 1;
const D5 = 2;
const NF6 = 3;
const NF6_C4 = 4;
const D4_C4 = 5;
const E6 = 6;
const LAST_FILLER_G3 = 8 + 3 * FILLERS;
const MAIN_E5 = LAST_FILLER_G3 + 1;
const MAIN_A6 = MAIN_E5 + 4;

async function openGame(page, event) {
  const id = await page.evaluate(async (ev) => (await apiGet('/api/games?limit=200')).games.find((g) => g.event === ev).id, event);
  assert.equal(await page.evaluate((i) => homeGame.openStored(i), id), true, event + ' shown');
  // The list on screen, so that its scroll can be seen: a window too narrow
  // to show every pane at once shows it under its tab.
  if (!(await page.isVisible('#homeMoves'))) await page.click('#tabZetten');
  assert.equal(await page.isVisible('#homeMoves'), true);
}

const watch = (page) => page.evaluate(watchList);
const changes = (page) => page.evaluate(listChanges);

// The list against a whole drawing of the same tree: the same markup.
async function sameAsWholeDrawing(page, what) {
  const [now, whole] = await page.evaluate(listAndWholeDrawing);
  assert.equal(now, whole, what + ': the list differs from a whole drawing of the tree');
}

async function clickMove(page, at) {
  await page.locator('#homeMoves .mv').nth(at).click();
}

// Runs `steps` ([what, act, place of the move highlighted after it (null:
// the root), its SAN]) and checks after each that the list kept every move
// element, that only the class of the moves highlighted before and after
// changed, and that the board and the scroll follow.
async function checkSteps(page, steps, startAt = null) {
  await watch(page);
  let before = startAt;
  for (const [what, act, at, san] of steps) {
    await changes(page); // what came before this step
    await act();
    checkStep(assert, await changes(page), before, at, what);
    const node = await page.evaluate(shownNode);
    assert.equal(node.san, san, what + ': the current move');
    assert.equal(node.board, true, what + ': the board shows its position');
    assert.equal(node.inView, at === null ? null : true, what + ': the highlighted move is in view');
    before = at;
  }
}

const key = (page, name) => () => page.keyboard.press(name);
const click = (page, at) => () => clickMove(page, at);

describe('a step on Home', () => {
  it('changes the highlighted move and nothing else of the list: keys and clicks, main line and variations', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: BOOM + '\n' + KORT } });
    const { page } = p;
    try {
      await openGame(page, 'Boom');
      assert.ok(await page.evaluate(() => $('homeMoves').scrollHeight > 2 * $('homeMoves').clientHeight), 'the list scrolls');
      await checkSteps(page, [
        ['→ from the start', key(page, 'ArrowRight'), E4, 'e4'],
        ['→ past the variations', key(page, 'ArrowRight'), MAIN_E5, 'e5'],
        ['End', key(page, 'End'), MAIN_A6, 'a6'],
        ['←', key(page, 'ArrowLeft'), MAIN_A6 - 1, 'Bb5'],
        ['Home', key(page, 'Home'), null, null],
        ['a click on a move in a nested variation', click(page, NF6), NF6, 'Nf6'],
        ['→ in that variation', key(page, 'ArrowRight'), NF6_C4, 'c4'],
        ['← back', key(page, 'ArrowLeft'), NF6, 'Nf6'],
        ['← out of the nested variation', key(page, 'ArrowLeft'), D4, 'd4'],
        ['End of a variation', key(page, 'End'), E6, 'e6'],
        ['a click on the last variation', click(page, LAST_FILLER_G3), LAST_FILLER_G3, 'g3'],
        ['← in it', key(page, 'ArrowLeft'), LAST_FILLER_G3 - 1, 'd5'],
        ['a click on the first move', click(page, E4), E4, 'e4'],
        ['a click on the move shown', click(page, E4), E4, 'e4'],
        ['Home', key(page, 'Home'), null, null],
        ['Home at the start', key(page, 'Home'), null, null],
        ['→', key(page, 'ArrowRight'), E4, 'e4'],
      ]);
      await p.shot('home-notation-steps');

      // The compact rows of a bare game the same.
      await openGame(page, 'Kort');
      assert.equal(await page.locator('#homeMoves .moverow').count(), 2);
      await checkSteps(page, [
        ['→', key(page, 'ArrowRight'), 0, 'd4'],
        ['End', key(page, 'End'), 2, 'c4'],
        ['a click', click(page, 1), 1, 'd5'],
        ['Home', key(page, 'Home'), null, null],
      ]);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// Clicks square `from`, then `to`, on Home's board, once the legal moves of
// the shown position have arrived (they mark the piece's targets).
async function boardMove(page, from, to) {
  await until(async () => {
    await page.click(`#homeBoard [data-sq="${from}"]`);
    return page.evaluate(() => $('homeBoard').querySelectorAll('.sq.target').length > 0);
  }, 'the targets of ' + from);
  const played = await page.evaluate(() => homeGame.root().children.length + homeGame.current().ply);
  await page.click(`#homeBoard [data-sq="${to}"]`);
  await until(
    () => page.evaluate((was) => homeGame.root().children.length + homeGame.current().ply !== was, played),
    `the move ${from}-${to} taken`,
  );
}

async function typeComment(page, text) {
  await page.fill('#moveComment', text);
}

const commentShown = (page, text) =>
  until(() => page.evaluate((t) => [...document.querySelectorAll('#homeMoves .cmt')].some((c) => c.textContent === t), text), 'the comment "' + text + '" in the list');

describe('an edit on Home', () => {
  it('writes only the moves it changes, and leaves what a whole drawing draws', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: BOOM + '\n' + KORT } });
    const { page } = p;
    const total = () => page.locator('#homeMoves .mv').count();
    try {
      await openGame(page, 'Boom');
      assert.ok((await page.locator('#homeMoves .notation-part').count()) > 2, 'the list is written in paragraphs');
      // Each edit: [what, where to go first (a place in the list, from its
      // end when negative; 'root'; 'end' of the main line; 'paragraph': the
      // variation that starts the list's second paragraph; 'lastFiller';
      // null: stay), the edit, the texts of the move elements written
      // and of those gone, in list order].
      const edits = [
        ['a NAG', E6, () => page.click('.nag-btn[data-nag="1"]'), ['e6!'], ['e6']],
        [
          "a comment on White's move: Black's next move shows its number",
          MAIN_E5 + 1,
          async () => {
            await typeComment(page, 'plan');
            await commentShown(page, 'plan');
          },
          ['Nf3!', 'Nc6'],
          ['Nf3!', 'Nc6'],
        ],
        [
          'a comment changed',
          D4_C4,
          async () => {
            await typeComment(page, 'ander idee');
            await commentShown(page, 'ander idee');
          },
          ['c4'],
          ['c4'],
        ],
        [
          'comments on two moves, the second typed after a step before the first was written',
          D5,
          async () => {
            await typeComment(page, 'eerste');
            await clickMove(page, NF6);
            await typeComment(page, 'tweede');
            await commentShown(page, 'tweede');
            await commentShown(page, 'eerste');
          },
          ['d5', 'Nf6'],
          ['d5', 'Nf6'],
        ],
        ['a variation at the root', 'root', () => boardMove(page, 'b2', 'b3'), ['b3'], []],
        ['a move at the end of the main line', 'end', () => boardMove(page, 'b5', 'a4'), ['Ba4'], []],
        [
          "a first variation to White's move: Black's next move shows its number",
          -4,
          () => boardMove(page, 'f1', 'c4'),
          ['Bc4', 'a6'],
          ['a6'],
        ],
        ['that variation deleted', null, () => page.click('#delNodeBtn'), ['a6'], ['Bc4', 'a6']],
        [
          'the move a nested variation stands beside, deleted: the variation goes on in its place',
          D5,
          () => page.click('#delNodeBtn'),
          ['Nf6', 'c4'],
          ['d5', 'Nf6', 'c4', 'c4', 'e6!'],
        ],
        [
          'a variation that starts a paragraph of the list, deleted: the next one starts it',
          'paragraph',
          () => page.click('#delNodeBtn'),
          [],
          ['Nf3', 'd5', 'g3'],
        ],
        [
          'the last short variation promoted: the main line becomes its first variation',
          'lastFiller',
          () => page.click('#promoteBtn'),
          ['Nf3', 'e4', 'e5', 'Nf3!', 'Nc6', 'Bb5', 'a6', 'Ba4', 'd5', 'g3'],
          ['e4', 'Nf3', 'd5', 'g3', 'e5', 'Nf3!', 'Nc6', 'Bb5', 'a6', 'Ba4'],
        ],
      ];
      for (const [what, go, edit, fresh, gone] of edits) {
        if (go === 'root') await page.click('#hBegin');
        else if (go === 'end') {
          await page.click('#hBegin');
          await page.click('#hEnd');
        }
        else if (go === 'lastFiller') await clickMove(page, (await total()) - 8);
        else if (go === 'paragraph') await page.locator('#homeMoves .notation-part:nth-child(2) > .var:first-child .mv').first().click();
        else if (go !== null) await clickMove(page, go < 0 ? (await total()) + go : go);
        await watch(page);
        await edit();
        const seen = await changes(page);
        assert.deepEqual([seen.fresh, seen.gone], [fresh, gone], what + ': the moves written and gone');
        await sameAsWholeDrawing(page, what);
      }
      assert.equal(await page.textContent('#dirtyFlag'), '●');
      await p.shot('home-notation-edited');

      // The compact rows: a move at the end is one more element; the first
      // annotation turns the list into the annotated form, written whole.
      await openGame(page, 'Kort');
      await page.click('#hEnd');
      await watch(page);
      await boardMove(page, 'e7', 'e6');
      const appended = await changes(page);
      assert.deepEqual([appended.fresh, appended.gone], [['e6'], []]);
      assert.equal(await page.locator('#homeMoves .moverow').count(), 2);
      await sameAsWholeDrawing(page, 'a move in the compact rows');
      await watch(page);
      await page.click('.nag-btn[data-nag="5"]');
      assert.deepEqual((await changes(page)).gone, ['d4', 'd5', 'c4', 'e6']);
      assert.equal(await page.locator('#homeMoves .notation').count(), 1);
      assert.equal(await page.textContent('#homeMoves'), '1. d4 d5 2. c4 e6⁉ ');
      await sameAsWholeDrawing(page, 'the first NAG of a bare game');
      // Its removal brings the rows back.
      await page.click('.nag-btn[data-nag="5"]');
      assert.equal(await page.locator('#homeMoves .moverow').count(), 2);
      await sameAsWholeDrawing(page, 'the last NAG of a game removed');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- a tree written in slices ----

// More moves than the page writes before it first shows the list.
const ANSWERS = 2600;
const GROOT =
  '[Event "Groot"]\n[White "Wit"]\n[Black "?"]\n[Result "*"]\n\n1. e4 ' +
  '(1. d4 d5) '.repeat(ANSWERS) +
  '1... e5 2. Nf3 Nc6 *\n';
const GROOT_MOVES = 1 + 2 * ANSWERS + 3;

// Opens `id` and, in the same task, before the rest of the list is written,
// does `act` ('end': the End key; 'promote': promotes the first variation).
// Answers what the list held then and the highlighted move's text.
function openAndAct([id, act]) {
  const box = $('homeMoves');
  window.__complete = 0;
  if (!window.__counting) box.addEventListener('notationcomplete', () => window.__complete++);
  window.__counting = true;
  return homeGame.openStored(id).then((ok) => {
    const first = { ok, busy: box.getAttribute('aria-busy'), moves: box.querySelectorAll('.mv').length };
    if (act === 'end') document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true }));
    if (act === 'promote') {
      homeGame.setCurrent(homeGame.root().children[1]);
      $('promoteBtn').click();
    }
    return { first, busy: box.getAttribute('aria-busy'), on: [...box.querySelectorAll('.mv.on')].map((el) => el.textContent) };
  });
}

describe('a large tree on Home', () => {
  it('shows its first moves at once and writes the rest after, while a step or an edit goes on as ever', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: GROOT } });
    const { page } = p;
    const written = () => page.evaluate(() => $('homeMoves').getAttribute('aria-busy') === null && window.__complete === 1);
    const moves = () => page.locator('#homeMoves .mv').count();
    try {
      await openGame(page, 'Groot');
      const id = await page.evaluate(async () => (await apiGet('/api/games?limit=10')).games.find((g) => g.event === 'Groot').id);

      // A step to a move not written yet: highlighted and scrolled to once
      // it is.
      const end = await page.evaluate(openAndAct, [id, 'end']);
      assert.equal(end.first.ok, true);
      assert.equal(end.first.busy, 'true', 'the list says it is being written');
      assert.ok(end.first.moves > 0 && end.first.moves < GROOT_MOVES, 'the first moves shown: ' + end.first.moves);
      assert.deepEqual([end.busy, end.on], ['true', []], 'after End, before the last move is written');
      await until(written, 'the list written whole, and notationcomplete sent once');
      assert.equal(await moves(), GROOT_MOVES);
      await until(async () => (await page.evaluate(shownNode)).inView, 'the last move scrolled into view');
      assert.deepEqual(await page.evaluate(shownNode), { san: 'Nc6', board: true, inView: true }, 'the last move');
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#homeMoves .mv.on')].map((el) => el.textContent)), ['Nc6']);
      await p.shot('home-notation-large');

      // An edit writes what is still to be written first, at once.
      const promote = await page.evaluate(openAndAct, [id, 'promote']);
      assert.equal(promote.first.busy, 'true', 'the list says it is being written');
      assert.deepEqual([promote.busy, promote.on], [null, ['d4']], 'the list after the promotion');
      assert.equal(await page.evaluate(() => window.__complete), 1, 'notationcomplete sent');
      assert.equal(await moves(), GROOT_MOVES);
      const now = await page.evaluate(() => {
        window.__before = $('homeMoves').innerHTML;
        window.__complete = 0;
        homeOps.refreshMoves();
        return window.__before;
      });
      await until(written, 'the whole drawing written, and notationcomplete sent once');
      assert.equal(await page.evaluate(() => $('homeMoves').innerHTML), now, 'the list differs from a whole drawing of the tree');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// ---- views shown in part ----

// A repertoire of 1,200 answers to 1. e4 whose view is cut to its first
// 1,000 variations, as the program cuts one.
const VARIATIONS = 1200;
const SHOWN = 1000;
const REPERTOIRE =
  '[Event "Repertoire"]\n[White "Wit"]\n[Black "?"]\n[Result "*"]\n\n1. e4 ' +
  '(1. d4 d5) '.repeat(VARIATIONS) +
  '1... e5 {Hoofdlijn} 2. Nf3 Nc6 *\n';
const KNIGHTS = ['Nf3', 'Nf6', 'Ng1', 'Ng8'];
// A main line of 20,003 half-moves, which the program itself shows in part.
const LONG =
  '[Event "Lang"]\n[White "Heen"]\n[Black "Terug"]\n[Result "*"]\n\n' +
  Array.from({ length: 20003 }, (_, i) => (i % 2 === 0 ? i / 2 + 1 + '. ' : '') + KNIGHTS[i % 4]).join(' ') +
  ' *\n';

describe('a step on a view shown in part', () => {
  it('moves the highlight, the board and the scroll, and the line that says so stays', async () => {
    const backend = Backend.bare();
    const p = await openPage({ mode: 'program', program: { pgn: REPERTOIRE + '\n' + LONG }, backend });
    const { page } = p;
    const notice = () => page.evaluate(() => ($('homeCut').hidden ? null : $('homeCut').textContent));
    try {
      const headers = { 'x-marolin-token': new URL(p.program.url).searchParams.get('token') };
      const get = async (route) => (await fetch(p.origin + route, { headers })).json();
      const ids = Object.fromEntries((await get('/api/games?limit=10')).games.map((g) => [g.event, g.id]));
      backend.route('GET', '/api/game/' + ids.Repertoire, async () => {
        const view = await get('/api/game/' + ids.Repertoire);
        view.tree.root[0].variations = view.tree.root[0].variations.slice(0, SHOWN);
        view.cut = {
          comments: { held: 1, shown: 1 },
          moves: { held: 4 + 2 * VARIATIONS, shown: 4 + 2 * SHOWN },
          nags: { held: 0, shown: 0 },
          variations: { held: VARIATIONS, shown: SHOWN },
        };
        return view;
      });
      const cases = [
        {
          event: 'Repertoire',
          notice: 'ingekort weergegeven: 2.004 van 2.404 zetten, 1.000 van 1.200 varianten',
          last: 1 + 2 * SHOWN + 2,
          steps: (last) => [
            ['End', key(page, 'End'), last, 'Nc6'],
            ['a click on the last variation shown', click(page, 2 * SHOWN), 2 * SHOWN, 'd5'],
            ['← in it', key(page, 'ArrowLeft'), 2 * SHOWN - 1, 'd4'],
            ['Home', key(page, 'Home'), null, null],
            ['→', key(page, 'ArrowRight'), 0, 'e4'],
            ['→ past the variations', key(page, 'ArrowRight'), 1 + 2 * SHOWN, 'e5'],
          ],
        },
        {
          event: 'Lang',
          notice: 'ingekort weergegeven: 20.000 van 20.003 zetten',
          last: 19999,
          steps: (last) => [
            ['End', key(page, 'End'), last, 'Ng8'],
            ['←', key(page, 'ArrowLeft'), last - 1, 'Ng1'],
            ['Home', key(page, 'Home'), null, null],
            ['a click', click(page, 3), 3, 'Ng8'],
            ['→', key(page, 'ArrowRight'), 4, 'Nf3'],
          ],
        },
      ];
      for (const c of cases) {
        await openGame(page, c.event);
        assert.equal(await notice(), c.notice, c.event);
        assert.equal(await page.locator('#homeMoves .mv').count(), c.last + 1, c.event + ': the moves shown');
        await checkSteps(page, c.steps(c.last));
        assert.equal(await notice(), c.notice, c.event + ' after the steps');
        await p.shot('home-notation-cut-' + c.event.toLowerCase());
      }
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
