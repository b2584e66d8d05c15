// The Home page stepping through stored games, in Chromium against the
// program core (`marolin-tool serve`). Two uses:
//
// On a large database read in place: one move forward per step, the board
// redrawn and painted, and the explorer answer (POST /api/explore) of the
// new position in, measured inside the page from the step to each of those
// points. The explorer request leaves at the step, as a view that follows
// every node change sends it (without the view's own wait after the last
// change, which is a fixed delay on top). The legal moves and the opening
// name that Home fetches on every step run alongside, as they do for the
// user.
//   node home_step_bench.js DB.zelk BUILD_DIR GAMES STEPS
//
// On generated games, from a plain one to the largest view the program
// shows (home_step_page.js says which and what is measured), with the page
// of this build and a page of another build (a staged page folder) in turn,
// in the same run:
//   node home_step_bench.js --trees BUILD_DIR BEFORE_PAGE_DIR [ROUNDS]
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));
const { COMMENT_WAIT_MS, GAMES: TREE_GAMES, gamesPgn, install, measureGame, report } = require('./home_step_page');

const trees = process.argv[2] === '--trees';
const [db, build, gamesArg, stepsArg] = trees ? [null, ...process.argv.slice(3)] : process.argv.slice(2);
const GAMES = Number(gamesArg);
const STEPS = Number(stepsArg);

function startProgram(dbFile = db, page = path.join(build, 'web')) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-bench-'));
  const tool = path.join(build, 'tools/marolin-tool/marolin-tool');
  const child = spawn(tool, ['serve', '--data', data, '--db', dbFile, '--page', page], { stdio: ['ignore', 'pipe', 'inherit'] });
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
  return `n=${v.length} mean=${mean.toFixed(1)} p50=${at(0.5).toFixed(1)} p90=${at(0.9).toFixed(1)} max=${v[v.length - 1].toFixed(1)} ms`;
}

(trees ? benchTrees : benchDatabase)().catch((e) => {
  console.error(e);
  process.exit(1);
});

// ---- generated games, two pages ----

async function benchTrees() {
  const [, beforePage, roundsArg] = process.argv.slice(3);
  const rounds = Number(roundsArg || 1);
  const pages = { before: path.resolve(beforePage), after: path.join(build, 'web') };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-home-step-'));
  const file = path.join(dir, 'games.pgn');
  const dbFile = path.join(dir, 'games.zelk');
  fs.writeFileSync(file, gamesPgn());
  execFileSync(path.join(build, 'tools/marolin-tool/marolin-tool'), ['import', dbFile, file, '--quiet'], { stdio: 'inherit' });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  const results = { before: {}, after: {} };
  try {
    for (let round = 0; round < rounds; round++) {
      for (const which of ['before', 'after']) {
        // One program at a time: the database is opened by one only.
        const program = startProgram(dbFile, pages[which]);
        const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'nl-NL' });
        try {
          const page = reachPageInternals(await context.newPage());
          await page.goto(await program.url);
          await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
          await page.evaluate(install, COMMENT_WAIT_MS);
          // The main thread's CPU time across each call (ThreadTime, in s).
          const cdp = await context.newCDPSession(page);
          await cdp.send('Performance.enable');
          const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value;
          const call = async (name, ...args) => {
            const before = await threadTime();
            const value = await page.evaluate(([n, a]) => window.__homeBench[n](...a), [name, args]);
            if (value && typeof value === 'object' && 'drawn' in value) value.cpu = ((await threadTime()) - before) * 1000;
            return value;
          };
          const ids = await call('gameIds');
          for (const game of TREE_GAMES) {
            console.log(`round ${round + 1}, ${which} page, ${game}`);
            (results[which][game] ||= []).push(await measureGame(call, ids[game], console.log));
          }
        } finally {
          await context.close();
          program.child.kill('SIGTERM');
          await new Promise((r) => program.child.on('exit', r));
          fs.rmSync(program.data, { recursive: true, force: true });
        }
      }
    }
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('\nChromium, ' + rounds + ' round(s); before: ' + pages.before + ', after: ' + pages.after);
  report(results, ['before', 'after'], console.log);
}

// ---- a large database, one page ----

async function benchDatabase() {
  const program = startProgram();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1400, height: 900 } }));
    const t0 = Date.now();
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    console.log(`page ready after ${Date.now() - t0} ms`);
    const ids = await page.evaluate(async (n) => (await apiGet('/api/games?limit=' + n)).games.map((g) => g.id), GAMES);
    const all = { drawn: [], board: [], explore: [], legal: [], step: [] };
    for (const id of ids) {
      const steps = await page.evaluate(
        async ([gameId, count]) => {
          if (!(await homeGame.openStored(gameId))) return [];
          const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const out = [];
          for (let i = 0; i < count && homeGame.current().children.length; i++) {
            const start = performance.now();
            homeBoardView.nav.next();
            const drawn = performance.now() - start;
            const fen = homeGame.current().fen;
            const legal = legalMoveMap(fen).then(() => performance.now() - start);
            const explore = apiPost('/api/explore', { fen }).then((r) => {
              if (!r.ok) throw new Error(r.data.error);
              return performance.now() - start;
            });
            await frame();
            const board = performance.now() - start;
            const e = await explore;
            out.push({ drawn, board, explore: e, legal: await legal, step: Math.max(board, e) });
          }
          return out;
        },
        [id, STEPS],
      );
      for (const s of steps) for (const k of Object.keys(all)) all[k].push(s[k]);
    }
    console.log(`games ${ids.length}, steps ${all.board.length}`);
    console.log('board and notation drawn: ' + stats(all.drawn));
    console.log('board drawn and painted:  ' + stats(all.board));
    console.log('legal moves in:           ' + stats(all.legal));
    console.log('explorer answer in:       ' + stats(all.explore));
    console.log('step done (both):         ' + stats(all.step));
  } finally {
    await browser.close();
    program.child.kill('SIGTERM');
    await new Promise((r) => program.child.on('exit', r));
    fs.rmSync(program.data, { recursive: true, force: true });
  }
}
