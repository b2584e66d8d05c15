// The structure form's redraw on the largest built-in catalogue entry (the
// one with the longest TOML text), measured inside the page in Chromium
// against the program core: load (model, form and skeleton picture drawn,
// text areas sized) and a plain redraw, each to the end of the layout it
// forces. Beside them, as the browser's own share, the same form markup set
// with innerHTML and laid out alone, and the TOML writer on the same model.
// Typing into a text area is counted too: it must redraw nothing.
// Usage: node tutor_form_bench.js BUILD_DIR ROUNDS
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));

const [build, roundsArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);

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
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1400, height: 900 } }));
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    const out = await page.evaluate(async (rounds) => {
      const list = await apiGet('/api/tutor/structures');
      const rows = Array.isArray(list) ? list : list.structuren || [];
      let largest = null;
      for (const row of rows) {
        const entry = await apiGet('/api/tutor/structures/' + encodeURIComponent(row.id));
        if (entry.structuur && (!largest || entry.toml.length > largest.toml.length)) largest = entry;
      }
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:50;background:var(--bg)';
      document.body.appendChild(host);
      let draws = 0;
      const form = structureForm.mount(host, () => draws++);
      const layout = () => document.body.offsetHeight;
      const r = { load: [], redraw: [], bare: [], toml: [] };
      for (let i = 0; i < rounds; i++) {
        let t = performance.now();
        form.load(largest.structuur);
        layout();
        r.load.push(performance.now() - t);
        t = performance.now();
        form.redraw();
        layout();
        r.redraw.push(performance.now() - t);
        const html = host.innerHTML;
        host.innerHTML = '';
        layout();
        t = performance.now();
        host.innerHTML = html;
        layout();
        r.bare.push(performance.now() - t);
        t = performance.now();
        structureToml(form.model());
        r.toml.push(performance.now() - t);
      }
      form.load(largest.structuur);
      const before = draws;
      const area = host.querySelector('textarea.tut-grow');
      for (let i = 0; i < 200; i++) {
        area.value += 'x';
        area.dispatchEvent(new Event('input', { bubbles: true }));
      }
      return { id: largest.structuur.id, bytes: largest.toml.length, inputs: host.querySelectorAll('[data-path]').length, r, typedDraws: draws - before };
    }, ROUNDS);
    console.log(`largest entry: ${out.id} (${out.bytes} bytes of TOML, ${out.inputs} bound inputs)`);
    console.log('load and draw:          ' + stats(out.r.load));
    console.log('redraw:                 ' + stats(out.r.redraw));
    console.log('same markup, bare:      ' + stats(out.r.bare));
    console.log('TOML writer:            ' + stats(out.r.toml));
    console.log(`redraws while typing 200 characters: ${out.typedDraws}`);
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
