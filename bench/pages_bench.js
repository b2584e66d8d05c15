// The Books, Training and Settings pages in Chromium against the program
// core (`marolin-tool serve`), timed inside the page with its performance
// clock, each drawing ended by a forced layout:
//  - Books: a chapter of 150 moves (300 plies) with 200 variations and
//    comments, made here from the program's own legal moves and imported as
//    a book through the upload route. Switching between two such chapters,
//    from the click to the text laid out, beside the bare chapter route and
//    with the page's own share after the answer arrived; and one step
//    forward (board, mark, choice panel), from the click to the layout, and
//    with what the page does for it in the next frame (the scrolls) added.
//  - Training: a player's generated games in a collection of their own
//    against the main database as the reference. A focus on a position
//    whose tree is kept in local storage, and one whose tree is not, from
//    the click on a reply to the chips laid out; beside the latter, the bare
//    POST /api/training/tree with the page's body.
//  - Settings: the database list with 300 collections (made through the
//    create route), `loadDatabaseList` to the rows laid out, beside the bare
//    GET /api/databases.
// Usage: node pages_bench.js BUILD_DIR ROUNDS PLAYER_GAMES REF_GAMES
// MAROLIN_BENCH_SOURCE names a database to open (read in place) as the
// reference instead of REF_GAMES generated games. MAROLIN_BENCH_PROFILE
// names a folder that gets the page's CPU profile of each of the three
// series (books.cpuprofile, training.cpuprofile, settings.cpuprofile, for
// Chromium's performance panel); the profiler slows the page down, so the
// figures of such a run are not the ones to report.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));

const [build, roundsArg, playerArg, refArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
const PLAYER_GAMES = Number(playerArg);
const REF_GAMES = Number(refArg);
const PLAYER = 'Bench Player';
const COLLECTIONS = 300;
const tool = process.env.MAROLIN_TOOL || path.join(build, 'tools/marolin-tool/marolin-tool');

// Generated games (the program's reproducible generator), written to `file`;
// with `player`, the player has White in every other game and Black in the
// others.
function generate(file, games, seed, player) {
  const out = fs.openSync(file, 'w');
  execFileSync(tool, ['pgn-gen', '--games', String(games), '--seed', String(seed)], { stdio: ['ignore', out, 'inherit'], maxBuffer: 1 << 30 });
  fs.closeSync(out);
  if (!player) return;
  let n = 0;
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].startsWith('[Event ')) n++;
    if (lines[i].startsWith('[White ') && n % 2 === 1) lines[i] = '[White "' + player + '"]';
    if (lines[i].startsWith('[Black ') && n % 2 === 0) lines[i] = '[Black "' + player + '"]';
  }
  fs.writeFileSync(file, lines.join('\n'));
}

function startProgram() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-bench-'));
  const t0 = Date.now();
  const args = ['serve', '--data', data, '--page', path.join(build, 'web')];
  if (process.env.MAROLIN_BENCH_SOURCE) {
    args.push('--db', process.env.MAROLIN_BENCH_SOURCE);
  } else {
    generate(path.join(data, 'ref.pgn'), REF_GAMES, 1, null);
    execFileSync(tool, ['import', path.join(data, 'chess.zelk'), path.join(data, 'ref.pgn'), '--quiet'], { stdio: ['ignore', 'ignore', 'inherit'] });
    fs.rmSync(path.join(data, 'ref.pgn'));
  }
  // The player's own games: a collection of the data folder.
  const folder = path.join(data, 'chess.collections');
  fs.mkdirSync(folder, { recursive: true });
  generate(path.join(data, 'mijn.pgn'), PLAYER_GAMES, 7, PLAYER);
  execFileSync(tool, ['import', path.join(folder, 'mijn.zelk'), path.join(data, 'mijn.pgn'), '--quiet'], { stdio: ['ignore', 'ignore', 'inherit'] });
  fs.rmSync(path.join(data, 'mijn.pgn'));
  console.log(`databases made in ${Date.now() - t0} ms`);
  const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error('serve ended with ' + code)));
  });
  return { child, data, url };
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  const mean = v.reduce((s, x) => s + x, 0) / v.length;
  return `n=${v.length} mean=${mean.toFixed(2)} p50=${at(0.5).toFixed(2)} p90=${at(0.9).toFixed(2)} max=${v[v.length - 1].toFixed(2)} ms`;
}

// Page-side helpers, installed once: `__drawn(el, fn)` resolves once `fn`
// holds after a mutation of `el`'s subtree.
function installHelpers() {
  window.__drawn = (el, fn) =>
    new Promise((resolve) => {
      if (fn()) return resolve();
      const obs = new MutationObserver(() => {
        if (fn()) {
          obs.disconnect();
          resolve();
        }
      });
      obs.observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
    });
}

// ---- Books ----

// Writes the book in the page: a main line of 300 plies from the program's
// legal moves (a seeded random walk, backing up from a mate or stalemate),
// 200 variations of four plies off it, comments on every other main move
// and on each variation's first move. Two chapters of the same text under
// different titles, so that the reader can switch between them.
async function makeBook() {
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  const legal = async (fen) => {
    const r = await apiPost('/api/legal', { fen });
    if (!r.ok || !Array.isArray(r.data.moves)) throw new Error('legal moves: ' + JSON.stringify(r.data));
    return r.data.moves;
  };
  const PLIES = 300;
  const main = []; // { fen (before), san, after, tried }
  let fen = START_FEN;
  while (main.length < PLIES) {
    const moves = await legal(fen);
    if (!moves.length) {
      const back = main.pop();
      fen = back.fen;
      continue;
    }
    const m = moves[rand(moves.length)];
    main.push({ fen, san: m.san, after: m.fen });
    fen = m.fen;
  }
  // The variation points: 200 of the 300 plies, spread over the chapter
  // (two of every three), passing over forced moves.
  const order = [];
  for (let ply = 0; ply < PLIES; ply++) if (ply % 3 !== 2) order.push(ply);
  for (let ply = 2; ply < PLIES; ply += 3) order.push(ply);
  const variations = {};
  let made = 0;
  for (const ply of order) {
    if (made === 200) break;
    const alts = (await legal(main[ply].fen)).filter((m) => m.san !== main[ply].san);
    if (!alts.length) continue;
    made++;
    const line = [];
    let m = alts[rand(alts.length)];
    let before = main[ply].fen;
    for (let k = 0; k < 4 && m; k++) {
      line.push({ fen: before, san: m.san });
      before = m.fen;
      if (k === 3) break;
      const next = await legal(before);
      m = next.length ? next[rand(next.length)] : null;
    }
    variations[ply] = line;
  }
  const number = (fenBefore, forced) => {
    const f = fenBefore.split(' ');
    if (f[1] === 'w') return f[5] + '. ';
    return forced ? f[5] + '... ' : '';
  };
  const words = ['de', 'loper', 'staat', 'sterk', 'op', 'de', 'lange', 'diagonaal', 'en', 'wit', 'dreigt', 'het', 'centrum', 'te', 'openen'];
  const comment = (i) => '{' + Array.from({ length: 8 + (i % 7) }, (_, k) => words[(i + k) % words.length]).join(' ') + '.}';
  const parts = [];
  let forced = true;
  main.forEach((mv, i) => {
    parts.push(number(mv.fen, forced) + mv.san);
    forced = false;
    if (i % 2 === 0) {
      parts.push(comment(i));
      forced = true;
    }
    const line = variations[i];
    if (line && line.length) {
      const v = line.map((x, k) => number(x.fen, k <= 1) + x.san + (k === 0 ? ' ' + comment(i + 3) : ''));
      parts.push('(' + v.join(' ') + ')');
      forced = true;
    }
  });
  const movetext = parts.join(' ') + ' *';
  const chapter = (n, title) =>
    ['[Event "Boek"]', '[Site "?"]', '[Date "????.??.??"]', '[Round "' + n + '"]', '[White "' + title + '"]', '[Black "?"]', '[Result "*"]', '', movetext, ''].join('\n');
  const varCount = Object.values(variations).filter((l) => l.length).length;
  const varMoves = Object.values(variations).reduce((s, l) => s + l.length, 0);
  return { pgn: '% BOOKTITLE = Bankboek\n' + chapter(1, 'Eerste partij') + '\n' + chapter(2, 'Tweede partij'), varCount, moves: PLIES + varMoves };
}

async function importBook([name, pgn]) {
  const res = await httpFetch('/api/import?db=' + encodeURIComponent(name) + '&create=1&book=1', { method: 'POST', body: pgn });
  if (!res.ok) throw new Error('import ' + res.status + ': ' + (await res.text()));
  for (;;) {
    const p = await (await httpFetch('/api/import/progress')).json();
    if (p.done === true && p.running === false) {
      if (p.error) throw new Error(p.error);
      return;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function booksRounds([rounds, expected]) {
  const prose = $('bookProse');
  const r = { open: [], own: [], layout: [], route: [], step: [], stepChoice: [], stepFrame: [], stepChoiceFrame: [] };
  const chapters = (await apiGet('/api/books/bench_boek/chapters')).chapters;
  // The moment the chapter's answer is read, to split the view's time.
  let answered = 0;
  const fetch0 = window.fetch;
  window.fetch = async (...args) => {
    const res = await fetch0(...args);
    if (String(args[0]).includes('/chapter/')) {
      const json = res.json.bind(res);
      res.json = async () => {
        const v = await json();
        answered = performance.now();
        return v;
      };
    }
    return res;
  };
  const laidOut = () => prose.querySelector('.book-moves') !== null && prose.querySelectorAll('.mv').length === expected;
  for (let i = 0; i < rounds; i++) {
    const to = (i + 1) % 2;
    const start = performance.now();
    $(to === 1 ? 'chapNext' : 'chapPrev').click();
    await __drawn(prose, () => $('chapSelect').value === String(to) && laidOut());
    const built = performance.now();
    void prose.offsetHeight;
    const end = performance.now();
    r.open.push(end - start);
    r.own.push(end - answered);
    r.layout.push(end - built);
    const t = performance.now();
    await apiGet('/api/books/bench_boek/chapter/' + encodeURIComponent(chapters[to].id));
    r.route.push(performance.now() - t);
  }
  window.fetch = fetch0;
  // Steps along the main line; at its end, back to the start (not timed).
  const choose = $('bookChoose');
  for (let i = 0; i < rounds * 5; i++) {
    const onEl = prose.querySelector('.mv.on');
    const before = onEl ? Number(onEl.dataset.id) : -1;
    if (onEl && before >= 0 && !prose.querySelector('.mv[data-id="' + (before + 1) + '"]')) {
      $('bBegin').click();
      await new Promise((res) => setTimeout(res, 0));
    }
    // The next frame's work for the step: from the first frame callback,
    // asked for before the click, to the layout after the last one, asked
    // for after it (the page's own callbacks run in between).
    let frameStart = 0;
    requestAnimationFrame(() => (frameStart = performance.now()));
    const start = performance.now();
    $('bMoveNext').click();
    void prose.offsetHeight;
    const ms = performance.now() - start;
    if (!prose.querySelector('.mv.on')) throw new Error('the step marked no move');
    const framed = await new Promise((res) =>
      requestAnimationFrame(() => {
        void prose.offsetHeight;
        res(performance.now() - frameStart);
      }),
    );
    (choose.hidden ? r.step : r.stepChoice).push(ms);
    (choose.hidden ? r.stepFrame : r.stepChoiceFrame).push(ms + framed);
    // Lets the step's own follow-ups (the legal moves) run.
    await new Promise((res) => setTimeout(res, 0));
  }
  return r;
}

// ---- Training ----

async function trainingRounds([rounds, player]) {
  const level1 = $('trLevel1');
  const db = 'mijn';
  const ref = $('dbSelect').value || null;
  const key = 'mrl_tr_cache_' + db + '_' + player;
  const body = (fen) => Object.assign({ db, username: player, fen, depth: 2, min_count: 1 }, ref ? { ref_db: ref } : {});
  const start0 = await apiPost('/api/training/tree', body(START_FEN));
  const mine = start0.data.white.children;
  const r = { cached: [], uncached: [], route: [], chips: [] };
  const chipsAt = (id) => [...$(id).querySelectorAll('.tr-chip')];
  // A focus: from the action to the level-one chips (or the hint) laid out.
  const timed = async (action) => {
    const start = performance.now();
    action();
    await __drawn(level1, () => level1.childElementCount > 0);
    void level1.offsetHeight;
    return performance.now() - start;
  };
  const toStart = () => timed(() => $('trBreadcrumb').querySelector('button').click());
  for (let i = 0; i < rounds; i++) {
    // A level-one move with replies, and one of them.
    const withReplies = mine.filter((e) => Array.isArray(e.children) && e.children.length);
    const a = withReplies[i % withReplies.length];
    const b = a.children[Math.floor(i / withReplies.length) % a.children.length];
    const pick = () => {
      chipsAt('trLevel1').find((c) => c.dataset.uci === String(a.uci)).click();
      return chipsAt('trLevel2')[a.children.indexOf(b)];
    };
    // Not kept: the program is asked.
    const all = JSON.parse(localStorage.getItem(key) || '{}');
    delete all[b.fen];
    localStorage.setItem(key, JSON.stringify(all));
    let chip = pick();
    r.uncached.push(await timed(() => chip.click()));
    r.chips.push(level1.querySelectorAll('.tr-chip').length);
    const t = performance.now();
    await apiPost('/api/training/tree', body(b.fen));
    r.route.push(performance.now() - t);
    // Kept: back to the start, and the same reply again.
    r.cached.push(await toStart());
    chip = pick();
    r.cached.push(await timed(() => chip.click()));
    r.cached.push(await toStart());
  }
  return r;
}

// ---- Settings ----

async function settingsRounds([rounds, count]) {
  const before = await apiGet('/api/databases');
  for (let i = 0; i < count; i++) {
    const name = 'verzameling_' + String(i).padStart(3, '0');
    const res = await apiPost('/api/databases/create', { name });
    if (!res.ok) throw new Error('create ' + name + ': ' + JSON.stringify(res.data));
  }
  if (before.active) await apiPost('/api/databases/select', { name: before.active });
  const list = $('dbManage');
  const r = { list: [], redraw: [], route: [], rows: 0, visible: false };
  const timed = async () => {
    const start = performance.now();
    await loadDatabaseList();
    void list.offsetHeight;
    return performance.now() - start;
  };
  for (let i = 0; i < rounds; i++) {
    // Into an empty list, then over the rows drawn.
    list.replaceChildren();
    void list.offsetHeight;
    r.list.push(await timed());
    r.redraw.push(await timed());
    const t = performance.now();
    await apiGet('/api/databases');
    r.route.push(performance.now() - t);
  }
  r.rows = list.querySelectorAll('.db-row').length;
  r.visible = list.offsetParent !== null;
  return r;
}

// Runs `fn` (a series in the page) under the page's CPU profiler when
// MAROLIN_BENCH_PROFILE is set, keeping the profile as `name`.cpuprofile.
async function profiled(page, name, fn) {
  const folder = process.env.MAROLIN_BENCH_PROFILE;
  if (!folder) return fn();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await cdp.send('Profiler.start');
  const out = await fn();
  const { profile } = await cdp.send('Profiler.stop');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, name + '.cpuprofile'), JSON.stringify(profile));
  await cdp.detach();
  return out;
}

(async () => {
  const program = startProgram();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    // The desktop window's size.
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    await page.evaluate(installHelpers);
    console.log('load average: ' + os.loadavg().map((x) => x.toFixed(2)).join(' '));

    // Books.
    const book = await page.evaluate(makeBook);
    if (process.env.MAROLIN_BENCH_KEEP_BOOK) fs.writeFileSync(process.env.MAROLIN_BENCH_KEEP_BOOK, book.pgn);
    await page.evaluate(importBook, ['bench boek', book.pgn]);
    await page.locator('nav .tab[data-page="books"]').click();
    await page.locator('.book-card', { hasText: 'Bankboek' }).click();
    await page.locator('#bookProse .mv').first().waitFor();
    const books = await profiled(page, 'books', () => page.evaluate(booksRounds, [ROUNDS, book.moves]));
    console.log(`book chapter: 300 plies, ${book.varCount} variations, ${book.moves} moves in the text`);
    console.log('chapter switch, click to laid out:     ' + stats(books.open));
    console.log('  of which after the answer was read:   ' + stats(books.own));
    console.log('  of which the final layout:            ' + stats(books.layout));
    console.log('chapter route (peer):                   ' + stats(books.route));
    console.log('step, no choice panel:                  ' + stats(books.step));
    console.log('step, with the choice panel:            ' + stats(books.stepChoice));
    console.log('  the same with its next frame\'s work:    ' + stats(books.stepFrame));
    console.log('  with the choice panel:                ' + stats(books.stepChoiceFrame));

    // Training.
    await page.locator('nav .tab[data-page="training"]').click();
    await page.locator('#trMyDb option[value="mijn"]').waitFor({ state: 'attached' });
    await page.selectOption('#trMyDb', 'mijn');
    await page.fill('#trUsername', PLAYER);
    await page.press('#trUsername', 'Enter');
    await page.locator('#trL1Label').filter({ hasText: 'zetten' }).waitFor({ timeout: 300000 });
    const training = await profiled(page, 'training', () => page.evaluate(trainingRounds, [ROUNDS, PLAYER]));
    console.log(`training: ${PLAYER_GAMES} games of the player, chips drawn per focus ${Math.min(...training.chips)}-${Math.max(...training.chips)}`);
    console.log('focus, kept tree:                       ' + stats(training.cached));
    console.log('focus, tree asked for:                  ' + stats(training.uncached));
    console.log('training tree route (peer):             ' + stats(training.route));
    console.log('  focus asked for less the route:       ' + stats(training.uncached.map((v, i) => v - training.route[i])));

    // Settings.
    await page.locator('nav .tab[data-page="settings"]').click();
    const settings = await profiled(page, 'settings', () => page.evaluate(settingsRounds, [ROUNDS, COLLECTIONS]));
    console.log(`database list: ${settings.rows} rows, shown: ${settings.visible}`);
    console.log('loadDatabaseList to laid out, empty:    ' + stats(settings.list));
    console.log('  the same over the rows drawn:         ' + stats(settings.redraw));
    console.log('databases route (peer):                 ' + stats(settings.route));
    console.log('load average: ' + os.loadavg().map((x) => x.toFixed(2)).join(' '));
  } finally {
    await browser.close();
    program.child.kill('SIGTERM');
    await new Promise((r) => program.child.on('exit', r));
    fs.rmSync(program.data, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
