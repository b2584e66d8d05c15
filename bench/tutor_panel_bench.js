// Home's tutor pane drawing a classification answer, in Chromium against the
// program core: the answer holds the five largest built-in structures (by
// the size of their JSON form), as rows recognised with the colours
// reversed so that every text is mirrored too. Per round the pane draws the
// answer and the page lays it out (a forced layout), timed with the page's
// performance clock; the budget is one frame (16 ms). The pane lays out only
// the blocks in view; for comparison the same answer is timed once more with
// every block laid out. Beside it, the bare
// classification route of a position with a hit, which the pane waits for
// in use.
// Usage: node tutor_panel_bench.js BUILD_DIR ROUNDS
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));

const [build, roundsArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
// After 3...cxd5 of the exchange Caro-Kann: carlsbad, colours reversed.
const CARO = 'rnbqkbnr/pp2pppp/8/3p4/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 0 4';

function startProgram() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-bench-'));
  const tool = process.env.MAROLIN_TOOL || path.join(build, 'tools/marolin-tool/marolin-tool');
  const child = spawn(tool, ['serve', '--data', data, '--page', path.join(build, 'web')], { stdio: ['ignore', 'pipe', 'inherit'] });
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

(async () => {
  const program = startProgram();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    // The desktop window's size: the tutor pane in the workspace.
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1400, height: 900 } }));
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    const out = await page.evaluate(
      async ([rounds, caro]) => {
        const list = (await apiGet('/api/tutor/structures')).structuren.filter((s) => s.bron === 'centraal');
        const entries = [];
        for (const s of list) entries.push((await apiGet('/api/tutor/structures/' + encodeURIComponent(s.id))).structuur);
        entries.sort((a, b) => JSON.stringify(b).length - JSON.stringify(a).length);
        const five = entries.slice(0, 5);
        const answer = { structuren: five.map((e) => ({ id: e.id, naam: e.naam, gespiegeld: true, structuur: e })), tabiyas: [] };
        $('homeTutorBtn').click();
        const pane = $('paneTutor');
        const r = { render: [], build: [], layout: [], all: [], route: [], ids: five.map((e) => e.id + ' (' + JSON.stringify(e).length + ' B)') };
        for (let i = 0; i < rounds; i++) {
          pane.replaceChildren();
          void pane.offsetHeight;
          const start = performance.now();
          tutorGroup.tutorPanel.render(answer);
          const built = performance.now();
          void pane.offsetHeight;
          const end = performance.now();
          r.render.push(end - start);
          r.build.push(built - start);
          r.layout.push(end - built);
          const t = performance.now();
          await apiPost('/api/tutor/classify', { fen: caro });
          r.route.push(performance.now() - t);
        }
        r.blocks = pane.querySelectorAll('.tutor-struct').length;
        // Every block laid out, whether in view or not.
        const all = document.createElement('style');
        all.textContent = '.tutor-struct { content-visibility: visible !important; }';
        document.head.append(all);
        for (let i = 0; i < rounds; i++) {
          pane.replaceChildren();
          void pane.offsetHeight;
          const start = performance.now();
          tutorGroup.tutorPanel.render(answer);
          void pane.offsetHeight;
          r.all.push(performance.now() - start);
        }
        all.remove();
        return r;
      },
      [ROUNDS, CARO],
    );
    console.log('entries: ' + out.ids.join(', ') + '; blocks drawn: ' + out.blocks);
    console.log('tutor pane, five entries mirrored, render + layout: ' + stats(out.render));
    console.log('  of which building the elements:                  ' + stats(out.build));
    console.log('  of which the layout:                             ' + stats(out.layout));
    console.log('the same with every block laid out:               ' + stats(out.all));
    console.log('classify route (peer, exchange Caro-Kann):          ' + stats(out.route));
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
