// The board widget on the Home page's board: drawing from a FEN, turning
// the board, pointer clicks, drags and right clicks; the mini board; the
// legal-move map and the click-click move entry built on it.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');

after(closeBrowser);

// Routes the board's reports into window.__log.
async function logBoard(page) {
  await page.evaluate(() => {
    window.__log = [];
    const b = homeBoardView.board;
    b.clickHandler = (s) => __log.push('click ' + s);
    b.dropHandler = (f, t) => __log.push('drop ' + f + ' ' + t);
    b.rightHandler = (s) => __log.push('right ' + s);
    b.setFromFen(START_FEN);
  });
}

async function centre(page, sq) {
  const box = await page.locator(`#homeBoard [data-sq="${sq}"]`).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, w: box.width };
}

const log = (page) => page.evaluate(() => window.__log.splice(0));

describe('drawing', () => {
  let p;
  before(async () => (p = await openPage()));
  after(() => p.close());

  it('lays out 64 squares from a8 to h1 with a1 dark and h1 light', async () => {
    const r = await p.page.evaluate(() => {
      const els = [...document.querySelectorAll('#homeBoard .sq')];
      return {
        count: els.length,
        first: els[0].dataset.sq,
        last: els[63].dataset.sq,
        a1: homeBoardView.board.squares.a1.className,
        h1: homeBoardView.board.squares.h1.className,
        e4: homeBoardView.board.squares.e4.className,
        ranks: document.getElementById('homeRanks').textContent,
        files: document.getElementById('homeFiles').textContent,
      };
    });
    assert.deepEqual(r, { count: 64, first: 'a8', last: 'h1', a1: 'sq dark', h1: 'sq light', e4: 'sq light', ranks: '87654321', files: 'abcdefgh' });
  });

  const fens = [
    ['the start position', 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1', { count: 32, e1: 'wk', d8: 'bq', b1: 'wn' }],
    ['eight empty ranks', '8/8/8/8/8/8/8/8 w - - 0 1', { count: 0 }],
    ['a board field of four ranks', '4k3/8/8/4K3 w - - 0 1', { count: 0 }],
    ['short ranks and extra letters', '  4k/8/8/8/8/8/8/RNBQKBNRQQ b - - ', { count: 9, e8: 'bk', h1: 'wr', a1: 'wr' }],
    ['an unknown letter holding its square', 'x6k/8/8/8/8/8/8/K7 w', { count: 2, h8: 'bk', a1: 'wk' }],
    ['no FEN at all', '', { count: 0 }],
  ];
  for (const [what, fen, expected] of fens) {
    it(`reads ${what}`, async () => {
      const r = await p.page.evaluate((f) => {
        const b = homeBoardView.board;
        b.setFromFen(f);
        const out = { count: Object.keys(b.pieces).length };
        for (const [sq, pc] of Object.entries(b.pieces)) out[sq] = pc.c + pc.role;
        out.imgs = document.querySelectorAll('#homeBoard img').length;
        return out;
      }, fen);
      assert.equal(r.imgs, expected.count);
      delete r.imgs;
      for (const [k, v] of Object.entries(expected)) assert.equal(r[k], v, k);
    });
  }

  it('keeps square states but the last move marks when the position changes, and turns around in place', async () => {
    const r = await p.page.evaluate(() => {
      const b = homeBoardView.board;
      b.setFromFen(START_FEN);
      const e2 = b.squares.e2;
      b.squares.e4.classList.add('last');
      e2.classList.add('sel');
      b.squares.e3.classList.add('target');
      b.setFromFen('rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1');
      const afterFen = [b.squares.e4.classList.contains('last'), e2.classList.contains('sel'), !!b.pieces.e4];
      b.setFlipped(true);
      const els = [...document.querySelectorAll('#homeBoard .sq')];
      const flipped = {
        first: els[0].dataset.sq,
        last: els[63].dataset.sq,
        ranks: document.getElementById('homeRanks').textContent,
        files: document.getElementById('homeFiles').textContent,
        same: els.includes(e2) && e2.classList.contains('sel') && b.squares.e3.classList.contains('target'),
        flag: b.flipped,
      };
      b.clearHi();
      const cleared = [e2.classList.contains('sel'), b.squares.e3.classList.contains('target')];
      b.setFlipped(false);
      return { afterFen, flipped, cleared, back: document.querySelector('#homeBoard .sq').dataset.sq };
    });
    assert.deepEqual(r, {
      afterFen: [false, true, true],
      flipped: { first: 'h1', last: 'a8', ranks: '12345678', files: 'hgfedcba', same: true, flag: true },
      cleared: [false, false],
      back: 'a8',
    });
  });

  it('draws again only the squares whose piece changed, and never leaves a stale or foreign piece', async () => {
    const r = await p.page.evaluate(() => {
      const b = homeBoardView.board;
      // Every square shows exactly its piece's image, or nothing.
      const faults = () => {
        const out = [];
        for (const [name, sq] of Object.entries(b.squares)) {
          const pc = b.pieces[name];
          const want = pc ? pieceUrl(pc.c + PIECE_LETTER[pc.role]) : null;
          const imgs = [...sq.children];
          const ok = pc ? imgs.length === 1 && imgs[0].nodeName === 'IMG' && imgs[0].getAttribute('src') === want : sq.childNodes.length === 0;
          if (!ok) out.push(name);
        }
        return out;
      };
      const steps = [];
      const step = (what, fen, prepare) => {
        if (prepare) prepare();
        const imgs = new Map(Object.entries(b.squares).map(([n, sq]) => [n, sq.firstChild]));
        b.setFromFen(fen);
        const redrawn = Object.keys(b.squares).filter((n) => b.squares[n].firstChild !== imgs.get(n) && (imgs.get(n) || b.squares[n].firstChild));
        steps.push({ what, faults: faults(), redrawn: redrawn.sort().join(' ') });
      };
      b.setFromFen(START_FEN);
      step('a pawn move', 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1');
      step('a capture by another kind of piece', 'rnbqkbnr/ppp1pppp/8/3N4/8/8/PPPPPPPP/R1BQKBNR w KQkq - 0 1');
      step('the same kind of piece in the other colour', 'rnbqkbnr/ppp1pppp/8/3n4/8/8/PPPPPPPP/R1BQKBNR w KQkq - 0 1');
      step('a promotion', 'Q7/8/8/3n4/8/8/8/4K2k w - - 0 1');
      step('a mark left on an empty square and a note beside a piece', 'Q7/8/8/3n4/8/8/8/4K2k w - - 0 1', () => {
        b.squares.c3.append(makeElement('span', 'skel-mark', 'x'));
        b.squares.e1.append(makeElement('span', 'skel-mark', 'y'));
      });
      step('no board at all', '4k3/8/8/4K3 w - - 0 1');
      return steps;
    });
    assert.deepEqual(r, [
      { what: 'a pawn move', faults: [], redrawn: 'e2 e4' },
      { what: 'a capture by another kind of piece', faults: [], redrawn: 'b1 d5 d7 e2 e4' },
      { what: 'the same kind of piece in the other colour', faults: [], redrawn: 'd5' },
      // Every piece goes but the knight on d5 and the king on e1.
      { what: 'a promotion', faults: [], redrawn: 'a1 a2 a7 a8 b2 b7 b8 c1 c2 c7 c8 d1 d2 d8 e2 e7 e8 f1 f2 f7 f8 g1 g2 g7 g8 h1 h2 h7 h8' },
      { what: 'a mark left on an empty square and a note beside a piece', faults: [], redrawn: 'c3 e1' },
      { what: 'no board at all', faults: [], redrawn: 'a8 d5 e1 h1' },
    ]);
  });

  it('draws a static mini board', async () => {
    const r = await p.page.evaluate(() => {
      const d = document.createElement('div');
      d.append(miniBoard('8/8/8/8/8/8/8/K6k w - - 0 1'), miniBoard('kapot', 30));
      const [a, b] = d.children;
      return {
        cls: a.className,
        sq: a.style.getPropertyValue('--sq'),
        squares: a.querySelectorAll('.sq').length,
        a1: a.children[56].className,
        h8: a.children[7].className,
        imgs: [...a.querySelectorAll('img')].map((i) => i.getAttribute('src')),
        named: a.querySelectorAll('[data-sq]').length,
        bad: [b.style.getPropertyValue('--sq'), b.querySelectorAll('.sq').length, b.querySelectorAll('img').length],
      };
    });
    assert.deepEqual(r, {
      cls: 'board mini-board', sq: '22px', squares: 64, a1: 'sq dark', h8: 'sq dark',
      imgs: ['/pieces/wK', '/pieces/bK'], named: 0, bad: ['30px', 64, 0],
    });
  });
});

describe('pointer', () => {
  let p;
  before(async () => {
    p = await openPage();
    await logBoard(p.page);
  });
  after(() => p.close());

  it('a press that moves less than 5 px is a click; 5 px starts a drag with a ghost of the piece', async () => {
    const { page } = p;
    const e2 = await centre(page, 'e2');
    await page.mouse.move(e2.x, e2.y);
    await page.mouse.down();
    await page.mouse.move(e2.x + 4, e2.y);
    assert.equal(await page.locator('.drag-ghost').count(), 0);
    await page.mouse.up();
    assert.deepEqual(await log(page), ['click e2']);

    await page.mouse.move(e2.x, e2.y);
    await page.mouse.down();
    await page.mouse.move(e2.x + 3, e2.y + 4); // 5 px
    const ghost = await page.evaluate(() => {
      const g = document.querySelector('.drag-ghost');
      return g && { parent: g.parentElement.tagName, w: g.style.width, src: g.getAttribute('src'), opacity: homeBoardView.board.squares.e2.style.opacity, pos: getComputedStyle(g).position };
    });
    assert.deepEqual(ghost, { parent: 'BODY', w: Math.round(e2.w * 0.93) + 'px', src: '/pieces/wP', opacity: '0.25', pos: 'fixed' });
    const e4 = await centre(page, 'e4');
    await page.mouse.move(e4.x, e4.y, { steps: 3 });
    const g = await page.locator('.drag-ghost').boundingBox();
    assert.ok(Math.abs(g.x + g.width / 2 - e4.x) <= 1 && Math.abs(g.y + g.height / 2 - e4.y) <= 1, 'the ghost follows the pointer');
    await p.shot('board-dragging');
    await page.mouse.up();
    assert.deepEqual(await log(page), ['drop e2 e4']);
    assert.equal(await page.locator('.drag-ghost').count(), 0);
    assert.equal(await page.evaluate(() => homeBoardView.board.squares.e2.style.opacity), '');
  });

  it('a press on an empty square never drags, a drop on its own square does nothing, off the board counts as the edge', async () => {
    const { page } = p;
    const e4 = await centre(page, 'e4');
    await page.mouse.move(e4.x, e4.y);
    await page.mouse.down();
    await page.mouse.move(e4.x + 120, e4.y + 60, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await log(page), ['click e4']);

    const g1 = await centre(page, 'g1');
    await page.mouse.move(g1.x, g1.y);
    await page.mouse.down();
    await page.mouse.move(g1.x + 30, g1.y - 30, { steps: 3 });
    await page.mouse.move(g1.x, g1.y, { steps: 3 });
    await page.mouse.up();
    assert.deepEqual(await log(page), []);

    await page.mouse.move(g1.x, g1.y);
    await page.mouse.down();
    await page.mouse.move(g1.x + 400, g1.y - g1.w * 2, { steps: 5 }); // right of the board, on rank 3
    await page.mouse.up();
    const b8 = await centre(page, 'b8');
    await page.mouse.move(b8.x, b8.y);
    await page.mouse.down();
    await page.mouse.move(b8.x - 200, b8.y - 300, { steps: 5 }); // beyond the top left corner
    await page.mouse.up();
    assert.deepEqual(await log(page), ['drop g1 h3', 'drop b8 a8']);
  });

  it('a right click reports its square without a menu; other mouse buttons start nothing', async () => {
    const { page } = p;
    await page.evaluate(() => document.addEventListener('contextmenu', (e) => (window.__menuPrevented = e.defaultPrevented)));
    await page.click('#homeBoard [data-sq="g8"]', { button: 'right' });
    assert.deepEqual(await log(page), ['right g8']);
    assert.equal(await page.evaluate(() => window.__menuPrevented), true);
    await page.click('#homeBoard [data-sq="d2"]', { button: 'middle' });
    assert.deepEqual(await log(page), []);
  });

  it('on a turned board a point maps to the turned square, by hit test and by geometry', async () => {
    const { page } = p;
    await page.evaluate(() => homeBoardView.board.setFlipped(true));
    const box = await page.locator('#homeBoard').boundingBox();
    const sq = box.width / 8;
    await page.mouse.click(box.x + sq / 2, box.y + sq / 2);
    const b8 = await centre(page, 'b8'); // bottom row, second from the right
    await page.mouse.move(b8.x, b8.y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width + 300, box.y + box.height + 300, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await log(page), ['click h1', 'drop b8 a8']);
    await page.evaluate(() => homeBoardView.board.setFlipped(false));
  });
});

describe('legal moves and move entry', () => {
  const PROMO_FEN = '7k/1P6/8/8/8/8/8/K7 w - - 0 1';
  const promoMoves = ['q', 'r', 'b', 'n']
    .flatMap((piece) => [`b7b8${piece}`, `b7a8${piece}`])
    .concat(['a1a2', 'a1b1', 'a1b2'])
    .map((uci) => ({ uci, san: uci, fen: 'after ' + uci }));

  it('groups the legal moves by square, four entries per promotion target, and picks the queen', async () => {
    let legal = () => ({ moves: promoMoves });
    const backend = new Backend().route('POST', '/api/legal', (body) => legal(body));
    const p = await openPage({ backend });
    const r = await p.page.evaluate(async (fen) => {
      const map = await legalMoveMap(fen);
      return {
        squares: Object.keys(map).sort(),
        b7: map.b7.length,
        toA8: map.b7.filter((m) => m.to === 'a8').map((m) => m.uci),
        first: map.b7[0],
        pick: pickMove(map.b7, 'a8').uci,
        pickKing: pickMove(map.a1, 'b2').uci,
        none: pickMove(map.a1, 'h8'),
      };
    }, PROMO_FEN);
    assert.deepEqual(r, {
      squares: ['a1', 'b7'],
      b7: 8,
      toA8: ['b7a8q', 'b7a8r', 'b7a8b', 'b7a8n'],
      first: { to: 'b8', uci: 'b7b8q', san: 'b7b8q', fen: 'after b7b8q' },
      pick: 'b7a8q',
      pickKing: 'a1b2',
      none: null,
    });
    // Home asks for its own position's moves too: the call here is the one for PROMO_FEN.
    assert.deepEqual(
      backend.callsTo('POST /api/legal').filter((c) => c.body && c.body.fen === PROMO_FEN).map((c) => c.body),
      [{ fen: PROMO_FEN }],
    );
    for (const answer of [() => fail('ongeldige FEN'), () => ({ moves: 'geen lijst' }), () => null]) {
      legal = answer;
      assert.deepEqual(await p.page.evaluate(() => legalMoveMap('kapot')), {});
    }
    await p.close();
  });

  it('selects a piece of the side to move and tries click-click and dragged moves', async () => {
    const backend = new Backend().route('POST', '/api/legal', () => ({
      moves: [
        { uci: 'e2e3', san: 'e3', fen: 'x' },
        { uci: 'e2e4', san: 'e4', fen: 'y' },
        { uci: 'g1f3', san: 'Nf3', fen: 'z' },
      ],
    }));
    const p = await openPage({ backend });
    const { page } = p;
    await page.evaluate(async () => {
      const b = homeBoardView.board;
      b.setFromFen(START_FEN);
      const map = await legalMoveMap(START_FEN);
      window.__tried = [];
      window.__input = attachMoveInput(b, { getFen: () => START_FEN, getMap: () => map, tryMove: (f, t) => __tried.push(f + t) });
    });
    const marks = () =>
      page.evaluate(() => ({
        sel: [...document.querySelectorAll('#homeBoard .sel')].map((e) => e.dataset.sq),
        target: [...document.querySelectorAll('#homeBoard .target')].map((e) => e.dataset.sq).sort(),
        selected: __input.selected(),
      }));
    await page.click('#homeBoard [data-sq="e7"]'); // Black's pawn, White to move
    assert.deepEqual(await marks(), { sel: [], target: [], selected: null });
    await page.click('#homeBoard [data-sq="d2"]'); // no legal move in the map
    assert.deepEqual(await marks(), { sel: [], target: [], selected: null });
    await page.click('#homeBoard [data-sq="e2"]');
    assert.deepEqual(await marks(), { sel: ['e2'], target: ['e3', 'e4'], selected: 'e2' });
    await p.shot('board-selected');
    await page.click('#homeBoard [data-sq="e4"]');
    assert.deepEqual(await marks(), { sel: [], target: [], selected: null });
    await page.dragAndDrop('#homeBoard [data-sq="g1"]', '#homeBoard [data-sq="f3"]');
    assert.deepEqual(await page.evaluate(() => __tried), ['e2e4', 'g1f3']);
    await p.close();
  });
});
