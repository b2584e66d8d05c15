// The admin page's tabiya list drawing the whole catalogue, in Chromium
// against the program core: the 88 built-in tabiyas and 50 of the user's
// own, each own one with a position, an explanation of three lines and two
// continuations. Per round the list is drawn from the route's answer
// (fetched once, handed over again each round, so that only the page's work
// is timed) and laid out (a forced layout), timed with the page's
// performance clock: as the page shows it (the own group open, the
// built-in files folded), built and laid out, then up to the second frame,
// by which the boards of the cards near the window are drawn (the others
// wait until they are scrolled to); then every group opened and the whole
// list laid out. The budget is 50 ms.
// Beside it, the bare list route GET /api/tabiyas, which the page waits for
// in use.
// Usage: node admin_tabiyas_bench.js BUILD_DIR ROUNDS
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/web/node_modules/playwright-core'));
const { reachPageInternals } = require(path.join(__dirname, '../tests/web/helpers/page-hook'));
const { startProgram, stopProgram, stats } = require('./page_bench_util');

const [build, roundsArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
const OWN = 50;

// Own tabiyas along the exchange Caro-Kann, one more ply each, as the user's
// folder holds them.
const LINE = ['e4', 'c6', 'd4', 'd5', 'exd5', 'cxd5', 'Ld3', 'Pc6', 'c3', 'Pf6', 'Lf4', 'Lg4', 'Db3', 'Dd7', 'Pd2', 'e6', 'Pgf3', 'Ld6', 'Lxd6', 'Dxd6'];
function moveText(plies) {
  return LINE.slice(0, plies)
    .map((m, i) => (i % 2 === 0 ? i / 2 + 1 + '.' + m : m))
    .join(' ');
}

function writeOwnTabiyas(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 1; i <= OWN; i++) {
    const id = 'eigen-' + String(i).padStart(2, '0');
    const toml = [
      `id = "${id}"`,
      `naam = "Eigen tabiya ${i}"`,
      `type = "${['hoofdlijn', 'splitsing', 'theorie', 'dubieus'][i % 4]}"`,
      'eco = "B13"',
      'structuur = "carlsbad"',
      `zetten = "${moveText(1 + (i % LINE.length))}"`,
      // The page shows the position of this FEN; the program keeps it as written.
      'fen = "rnbqkbnr/pp2pppp/8/3p4/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 0 4"',
      'uitleg = "Eerste regel van de uitleg.\\nTweede regel, wat langer dan de eerste om te laten afbreken.\\nDerde regel."',
      '',
      '[[vervolgen]]',
      'zet = "4.Ld3"',
      'naam = "Hoofdlijn"',
      'uitleg = "Rustige ontwikkeling"',
      '',
      '[[vervolgen]]',
      'zet = "4.c4"',
      'naam = "Panov"',
      '',
    ].join('\n');
    fs.writeFileSync(path.join(dir, id + '.toml'), toml);
  }
}

(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-bench-tabiyas-'));
  const dir = path.join(root, 'tabiyas');
  writeOwnTabiyas(dir);
  process.env.MAROLIN_TABIYAS_DIR = dir; // the program inherits it
  const program = startProgram(build, path.join(root, 'bench.zelk'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = reachPageInternals(await browser.newPage({ viewport: { width: 1400, height: 900 } }));
    await page.goto(await program.url);
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden', timeout: 300000 });
    const out = await page.evaluate(async (rounds) => {
      switchPage('admin');
      const answer = await apiGet('/api/tabiyas');
      const fetchList = __marolinPage.apiGet;
      const list = $('tabiyaList');
      const r = { shown: [], build: [], layout: [], frame: [], open: [], route: [] };
      for (let i = 0; i < rounds; i++) {
        const copy = structuredClone(answer);
        __marolinPage.apiGet = async () => copy;
        list.replaceChildren();
        void list.offsetHeight;
        let start = performance.now();
        await adminTabiyas.load(true);
        const built = performance.now();
        void list.offsetHeight;
        const end = performance.now();
        r.shown.push(end - start);
        r.build.push(built - start);
        r.layout.push(end - built);
        // The boards of the cards near the window are drawn before the next
        // frame is painted.
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        r.frame.push(performance.now() - start);
        r.boards = list.querySelectorAll('.tb-card-board .sq').length / 64;
        __marolinPage.apiGet = fetchList;

        start = performance.now();
        for (const d of list.querySelectorAll('details')) d.open = true;
        void list.offsetHeight;
        r.open.push(performance.now() - start);

        const t = performance.now();
        await apiGet('/api/tabiyas');
        r.route.push(performance.now() - t);
      }
      r.count = $('tabiyaCount').textContent;
      r.cards = list.querySelectorAll('.tb-card').length;
      return r;
    }, ROUNDS);
    console.log('tabiya list: ' + out.count + ', cards drawn: ' + out.cards);
    console.log('tabiya list drawn as shown (own group open), render + layout: ' + stats(out.shown));
    console.log('  of which building the elements:                             ' + stats(out.build));
    console.log('  of which the layout:                                        ' + stats(out.layout));
    console.log('  to the second frame, boards near the window drawn (' + out.boards + '):    ' + stats(out.frame));
    console.log('  then every group opened and laid out:                        ' + stats(out.open));
    console.log('GET /api/tabiyas (peer, 88 built-in + ' + OWN + ' own):              ' + stats(out.route));
  } finally {
    await browser.close();
    await stopProgram(program);
    fs.rmSync(root, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
