// The Home page stepping through stored games: one move forward per step,
// the board redrawn and painted, and the explorer answer (POST /api/explore)
// of the new position in, measured inside the page from the step to each of
// those points. The explorer request leaves at the step, as a view that
// follows every node change sends it (without the view's own wait after
// the last change, which is a fixed delay on top). The legal moves and the opening name that Home fetches on
// every step run alongside, as they do for the user.
// Usage: node home_step_bench.js DB.zelk BUILD_DIR GAMES STEPS
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));

const [db, build, gamesArg, stepsArg] = process.argv.slice(2);
const GAMES = Number(gamesArg);
const STEPS = Number(stepsArg);

function startProgram() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-bench-'));
  const tool = path.join(build, 'tools/marolin-tool/marolin-tool');
  const child = spawn(tool, ['serve', '--data', data, '--db', db, '--page', path.join(build, 'web')], { stdio: ['ignore', 'pipe', 'inherit'] });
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

(async () => {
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
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
