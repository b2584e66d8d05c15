// The admin page's structure list, in Chromium against the program core:
// the built-in entries and the user's own files (a tenth of them overriding
// a built-in id, every seventh a concept, every twentieth unreadable, spread
// over eight families) drawn from the list's answer. Per round the list is
// drawn and laid out (a forced layout) from an answer already in hand, timed
// with the page's performance clock; the target is 50 ms. Beside it, the
// bare list route, which the page waits for on every visit.
// Usage: node admin_lists_bench.js WORK_DIR BUILD_DIR OWN ROUNDS
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));
const { startProgram, stopProgram, stats } = require('./page_bench_util');

const [work, build, ownArg, roundsArg] = process.argv.slice(2);
const OWN = Number(ownArg);
const ROUNDS = Number(roundsArg);
const FAMILIES = ['d5-blokkades', 'ketens', 'siciliaans', 'centrum-afwikkelingen', 'onbalansen', 'flank', 'eigen werk', ''];

// The user's folder beside the database: OWN entry files.
function writeOwn(folder, builtIn) {
  fs.mkdirSync(folder, { recursive: true });
  for (let i = 0; i < OWN; i++) {
    const id = i < OWN / 10 && i < builtIn.length ? builtIn[i] : 'eigen-' + String(i).padStart(3, '0');
    const text =
      i % 20 === 19
        ? 'id = "' + id + '"\nnaam = "onaf\n'
        : [
            'id = ' + JSON.stringify(id),
            'naam = ' + JSON.stringify('Eigen structuur nummer ' + i + ' met een wat langere naam'),
            i % 7 === 0 ? 'status = "concept"' : '',
            'familie = ' + JSON.stringify(FAMILIES[i % FAMILIES.length]),
            '',
            '[pionnen.wit]',
            'aanwezig = ["d4", "e2|e3"]',
            'afwezig_lijnen = ["c"]',
            '',
          ].join('\n');
    fs.writeFileSync(path.join(folder, id + '.toml'), text);
  }
}

(async () => {
  const db = path.join(work, 'admin.zelk');
  const program = startProgram(build, db);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    // The desktop window's size.
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1400, height: 900 } }));
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    const builtIn = await page.evaluate(async () => (await apiGet('/api/tutor/structures')).structuren.filter((s) => s.bron === 'centraal').map((s) => s.id));
    writeOwn(path.join(work, 'admin.structures'), builtIn);
    await page.click('nav button.tab[data-page="admin"]');
    await page.locator('#tutList .tut-row').first().waitFor();
    const out = await page.evaluate(async (rounds) => {
      const plainGet = apiGet;
      const answer = await plainGet('/api/tutor/structures');
      const list = $('tutList');
      const r = { draw: [], route: [], rows: 0, builtIn: answer.structuren.filter((s) => s.bron === 'centraal').length, own: answer.structuren.filter((s) => s.bron === 'eigen').length };
      // The list's own request answers at once from the answer in hand, so
      // the time is the drawing's.
      __marolinPage.apiGet = async (url) => (url === '/api/tutor/structures' ? answer : plainGet(url));
      for (let i = 0; i < rounds; i++) {
        list.replaceChildren();
        void list.offsetHeight;
        const start = performance.now();
        await adminPage.reloadStructures();
        void list.offsetHeight;
        r.draw.push(performance.now() - start);
        const t = performance.now();
        await plainGet('/api/tutor/structures');
        r.route.push(performance.now() - t);
      }
      __marolinPage.apiGet = plainGet;
      r.rows = list.querySelectorAll('.tut-row').length;
      return r;
    }, ROUNDS);
    console.log(`structure list: ${out.builtIn} built-in + ${out.own} own rows, ${out.rows} drawn`);
    console.log('structure list, drawing + layout (target 50 ms): ' + stats(out.draw));
    console.log('GET /api/tutor/structures (peer, same run):      ' + stats(out.route));
  } finally {
    await browser.close();
    await stopProgram(program);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
