// What the Home step benchmarks share (home_step_bench.js in Chromium,
// home_step_window.js in the real window): the games they step through,
// written as a PGN file, and the measurements, made inside the page by the
// same code in both browsers.
//
// The games: a plain one (a main line of 80 half-moves), repertoires of
// 1,000 and 6,000 variations of 8 legal half-moves from move 1 (knight moves
// from the start position, a comment in every third variation), and the
// variation bomb (1. e4 and (1. d4 d5) 250,000 times: the largest view the
// program shows).
//
// Per game: the first showing (from the request to the frame that shows
// it, and to the notation's last element written when the page writes a
// large one in slices after that frame), 20 steps (→, ←, Home and End as keys, and clicks on moves in the main
// line and in variations), a comment typed on a move in a variation, a NAG
// set on it, a variation added at the root and a move added at the end of
// the main line. Each is timed to the end of the page's own work ("drawn")
// and to the end of the frame that shows it ("shown": the first task after
// that frame's style, layout and paint).
'use strict';

// ---- the games ----

// A small deterministic generator (mulberry32), so both browsers and every
// run get the same games.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// SAN of `plies` random knight moves from the start position: every pawn
// stays, so no line opens, no knight captures, and none lands where it
// would give check.
function knightMoves(random, plies) {
  const files = 'abcdefgh';
  const jumps = [[1, 2], [2, 1], [-1, 2], [-2, 1], [1, -2], [2, -1], [-1, -2], [-2, -1]];
  const name = (f, r) => files[f] + (r + 1);
  const fixed = new Set();
  for (let f = 0; f < 8; f++) for (const r of [0, 1, 6, 7]) fixed.add(name(f, r));
  for (const s of ['b1', 'g1', 'b8', 'g8']) fixed.delete(s);
  const checks = { w: new Set(['d6', 'f6']), b: new Set(['d3', 'f3']) };
  const knights = { w: ['b1', 'g1'], b: ['b8', 'g8'] };
  const at = (s) => [files.indexOf(s[0]), Number(s[1]) - 1];
  const reaches = (from, to) => jumps.some(([dx, dy]) => at(from)[0] + dx === at(to)[0] && at(from)[1] + dy === at(to)[1]);
  const out = [];
  for (let ply = 0; ply < plies; ply++) {
    const side = ply % 2 === 0 ? 'w' : 'b';
    const taken = new Set([...fixed, ...knights.w, ...knights.b]);
    const options = [];
    knights[side].forEach((k, i) => {
      const [x, y] = at(k);
      for (const [dx, dy] of jumps) {
        if (x + dx < 0 || x + dx > 7 || y + dy < 0 || y + dy > 7) continue;
        const to = name(x + dx, y + dy);
        if (!taken.has(to) && !checks[side].has(to)) options.push([i, to]);
      }
    });
    const [i, to] = options[Math.floor(random() * options.length)];
    const mine = knights[side][i];
    const other = knights[side][1 - i];
    // The other knight reaching the same square asks for the file (or rank).
    const hint = !reaches(other, to) ? '' : mine[0] !== other[0] ? mine[0] : mine[1];
    knights[side][i] = to;
    out.push('N' + hint + to);
  }
  return out;
}

function numbered(sans, comment = () => null) {
  const out = [];
  sans.forEach((san, ply) => {
    if (ply % 2 === 0) out.push(ply / 2 + 1 + '.');
    out.push(san);
    const c = comment(ply);
    if (c !== null) out.push('{' + c + '}');
  });
  return out.join(' ');
}

function repertoire(random, event, variations, plies) {
  const parts = [`[Event "${event}"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n1. e4`];
  for (let v = 0; v < variations; v++) {
    const spot = v % 3 === 0 ? Math.floor(random() * plies) : -1;
    parts.push('(' + numbered(knightMoves(random, plies), (ply) => (ply === spot ? 'idea' : null)) + ')');
  }
  parts.push('1... e5 2. Nf3 Nc6 3. Bb5 a6 {end of the repertoire} *\n');
  return parts.join(' ');
}

// The games' events, in the order they are measured, and their PGN text.
const GAMES = ['plain', 'variations 1000', 'variations 6000', 'bomb'];

function gamesPgn() {
  const random = generator(7);
  const plain = '[Event "plain"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n' + numbered(knightMoves(random, 80)) + ' *\n';
  const bomb = '[Event "bomb"]\n[Result "*"]\n\n1. e4 ' + '(1. d4 d5) '.repeat(250000) + '*\n';
  return [plain, repertoire(random, 'variations 1000', 1000, 8), repertoire(random, 'variations 6000', 6000, 8), bomb].join('\n');
}

// ---- the measurements, inside the page ----

// The page's wait after the last keystroke in the comment box before it
// writes the comment into the notation (COMMENT_REDRAW_MS in analysis.js).
const COMMENT_WAIT_MS = 400;

// Installs window.__homeBench in the page. Runs with the page's test hook
// in scope (homeGame, homeBoardView, legalMoveMap, $), which its functions
// keep.
function install(commentWaitMs) {
  const now = () => performance.now();
  // The first task after the next frame's style, layout and paint.
  const shown = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const moves = () => document.querySelectorAll('#homeMoves .mv');
  const onText = () => {
    const on = document.querySelector('#homeMoves .mv.on');
    return on ? on.textContent : null;
  };
  async function timed(fn) {
    const t0 = now();
    fn();
    const drawn = now() - t0;
    await shown();
    return { drawn, shown: now() - t0, current: homeGame.current().san, on: onText() };
  }
  // The notation written whole (it says so when it writes in slices).
  const complete = () =>
    $('homeMoves').getAttribute('aria-busy') !== 'true'
      ? Promise.resolve()
      : new Promise((resolve) => $('homeMoves').addEventListener('notationcomplete', resolve, { once: true }));
  const key = (name) => () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
  window.__homeBench = {
    async open(id) {
      const t0 = now();
      if (!(await homeGame.openStored(id))) throw new Error('game ' + id + ' not shown');
      const drawn = now() - t0;
      await shown();
      const first = now() - t0;
      await complete();
      const cut = $('homeCut');
      return {
        drawn,
        shown: first,
        complete: now() - t0,
        moves: moves().length,
        variations: document.querySelectorAll('#homeMoves .var').length,
        cut: cut.hidden ? '' : cut.textContent,
      };
    },
    // One step: 'next', 'prev', 'begin', 'end' (keys), or 'click' on the
    // move at `fraction` of the list.
    async step(kind, fraction) {
      if (kind === 'click') {
        const all = moves();
        const el = all[Math.min(all.length - 1, Math.floor(fraction * all.length))];
        return timed(() => el.click());
      }
      return timed(key({ next: 'ArrowRight', prev: 'ArrowLeft', begin: 'Home', end: 'End' }[kind]));
    },
    // Types `text` as the comment of the current move at once: the page
    // handles the input, then writes the notation once its wait is over.
    async comment(text) {
      const box = $('moveComment');
      // Set before the page's own timer, with the same wait: it fires first.
      const waited = new Promise((resolve) => setTimeout(() => resolve(now()), commentWaitMs));
      box.value = text;
      const t0 = now();
      box.dispatchEvent(new Event('input', { bubbles: true }));
      const input = now() - t0;
      const written = new Promise((resolve) => {
        const watch = new MutationObserver(() => {
          watch.disconnect();
          resolve(now());
        });
        watch.observe($('homeMoves'), { childList: true, subtree: true, characterData: true });
      });
      const start = await waited;
      const end = await written;
      await shown();
      const cmt = [...document.querySelectorAll('#homeMoves .cmt')].some((c) => c.textContent === text);
      return { input, drawn: end - start, shown: now() - start, written: cmt };
    },
    nag(nag) {
      return timed(() => document.querySelector('.nag-btn[data-nag="' + nag + '"]').click());
    },
    // Adds a legal move that is not there yet at the root (a variation) or
    // at the end of the main line (a move).
    async add(where) {
      const here = where === 'root' ? homeGame.root() : homeGame.followFirst(1e9);
      homeGame.setCurrent(here);
      await shown();
      const map = await legalMoveMap(here.fen);
      const taken = new Set(here.children.map((c) => c.fen));
      const move = Object.values(map).flat().find((m) => !taken.has(m.fen));
      return timed(() => homeGame.addMove({ san: move.san, fen: move.fen }, 'board'));
    },
    // The notation's tab shown, as while one steps through a game.
    showNotation() {
      if (!$('homeMoves').offsetParent) $('tabZetten').click();
      return !!$('homeMoves').offsetParent;
    },
    gameIds: async () => Object.fromEntries((await apiGet('/api/games?limit=50')).games.map((g) => [g.event, g.id])),
  };
  return true;
}

// The 20 steps.
const STEPS = [
  ['next'], ['next'], ['prev'], ['end'], ['begin'],
  ['click', 0.5], ['next'], ['next'], ['prev'], ['click', 0.98],
  ['end'], ['begin'], ['click', 0.999], ['prev'], ['prev'],
  ['click', 0.25], ['next'], ['end'], ['prev'], ['begin'],
];

// Runs every measurement of one game through `call(name, ...args)`, which
// runs window.__homeBench[name] in the page and answers its value.
async function measureGame(call, id, log) {
  if (!(await call('showNotation'))) throw new Error('the notation is not shown');
  const open = await call('open', id);
  log(`  shown: ${open.moves} moves, ${open.variations} variations${open.cut ? ' (' + open.cut + ')' : ''}`);
  const steps = [];
  for (const [kind, fraction] of STEPS) {
    const s = await call('step', kind, fraction);
    // The highlighted move is the current one (its text may end in glyphs).
    if (s.current === null ? s.on !== null : !(s.on || '').startsWith(s.current)) {
      throw new Error(`after ${kind}: ${s.current} is current, ${s.on} highlighted`);
    }
    steps.push({ kind, ...s });
  }
  await call('step', 'click', 0.5);
  const comment = await call('comment', 'idee bij deze zet');
  if (!comment.written) throw new Error('the comment was not written into the notation');
  const nag = await call('nag', 1);
  const variation = await call('add', 'root');
  const move = await call('add', 'end');
  return { open, steps, comment, nag, variation, move };
}

// The summary of series of times.
function quantiles(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { p50: at(0.5), p90: at(0.9), max: v[v.length - 1] };
}

const ms = (x) => (x >= 1000 ? (x / 1000).toFixed(2) + ' s' : x.toFixed(1) + ' ms');

// One line per measurement, the builds side by side.
function report(results, builds, log) {
  for (const game of GAMES) {
    log(`\n${game}`);
    const rows = [
      ['first shown', (r) => ms(r.open.shown) + ' (drawn ' + ms(r.open.drawn) + ', whole ' + ms(r.open.complete) + ')'],
      ['step, drawn p50/p90/max', (r) => { const q = quantiles(r.steps.map((s) => s.drawn)); return `${ms(q.p50)} / ${ms(q.p90)} / ${ms(q.max)}`; }],
      ['step, shown p50/p90/max', (r) => { const q = quantiles(r.steps.map((s) => s.shown)); return `${ms(q.p50)} / ${ms(q.p90)} / ${ms(q.max)}`; }],
      ['comment written (after the wait)', (r) => ms(r.comment.drawn) + ', shown ' + ms(r.comment.shown) + ' (input ' + ms(r.comment.input) + ')'],
      ['NAG set', (r) => ms(r.nag.drawn) + ', shown ' + ms(r.nag.shown)],
      ['variation added', (r) => ms(r.variation.drawn) + ', shown ' + ms(r.variation.shown)],
      ['move added', (r) => ms(r.move.drawn) + ', shown ' + ms(r.move.shown)],
    ];
    // Chromium also gives the page's main-thread CPU time of each call,
    // which a busy machine inflates far less than the clock.
    const cpu = (r) => r.open.cpu !== undefined;
    const cpuRows = [
      ['  main-thread CPU: open, to whole', (r) => ms(r.open.cpu)],
      ['  main-thread CPU: step p50/p90/max', (r) => { const q = quantiles(r.steps.map((s) => s.cpu)); return `${ms(q.p50)} / ${ms(q.p90)} / ${ms(q.max)}`; }],
      ['  main-thread CPU: comment, NAG', (r) => ms(r.comment.cpu) + ', ' + ms(r.nag.cpu)],
      ['  main-thread CPU: variation, move', (r) => ms(r.variation.cpu) + ', ' + ms(r.move.cpu)],
    ];
    for (const [label, c] of cpuRows) rows.push([label, (r) => (cpu(r) ? c(r) : '-')]);
    for (const [label, cell] of rows) {
      const cells = builds.map((b) => (results[b] && results[b][game] ? results[b][game].map(cell).join('; ') : '-'));
      log('  ' + label.padEnd(36) + builds.map((b, i) => b + ': ' + cells[i]).join('   '));
    }
  }
}

module.exports = { GAMES, gamesPgn, install, COMMENT_WAIT_MS, measureGame, report, STEPS };
