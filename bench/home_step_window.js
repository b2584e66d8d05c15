// The Home step benchmark of home_step_bench.js --trees in the real window:
// the desktop program (WebKitGTK) driven through WebKitWebDriver, this
// build's program and another build's in turn, in the same run, on the
// same generated games; home_step_page.js says which games and what is
// measured, inside the page by the same code as in Chromium.
//
// usage (see home_step_window.sh): node home_step_window.js <marolin-tool>
//   <after program> <before program> [rounds]

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Driver } = require('../tests/shell/desktop/driver');
const { COMMENT_WAIT_MS, GAMES, gamesPgn, install, measureGame, report } = require('./home_step_page');

const [tool, after, before, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 1);
// The old page takes minutes for one step of the largest view.
const SCRIPT_MS = 3600 * 1000;

// Runs the async function body `body` in the page with the page's test hook
// in scope and answers its value, waiting as long as the step takes.
async function run(driver, body, args) {
  const script =
    'with (window.__marolinPage || {}) {\n' +
    `const done = arguments[arguments.length - 1];
     (async (...a) => {
       ${body}
     })(...Array.from(arguments).slice(0, -1))
       .then((value) => done({ value: value === undefined ? null : value }),
             (e) => done({ error: String(e && e.stack ? e.stack : e) }));\n}`;
  const answer = await driver.request('POST', driver.s('/execute/async'), { script, args }, SCRIPT_MS + 60000);
  if (answer.error) throw new Error(answer.error);
  return answer.value;
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-home-step-'));
  const file = path.join(dir, 'games.pgn');
  const db = path.join(dir, 'games.zelk');
  fs.writeFileSync(file, gamesPgn());
  execFileSync(tool, ['import', db, file, '--quiet'], { stdio: 'inherit' });
  const programs = { before, after };
  const results = { before: {}, after: {} };
  const driver = await Driver.start();
  try {
    for (let round = 0; round < rounds; round++) {
      for (const which of ['before', 'after']) {
        await driver.openBinary(programs[which], ['--db', db]);
        try {
          await driver.request('POST', driver.s('/timeouts'), { script: SCRIPT_MS });
          await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go', 600000);
          await run(driver, `return (${install.toString()})(a[0]);`, [COMMENT_WAIT_MS]);
          const call = (name, ...args) => run(driver, `return await window.__homeBench[a[0]](...a[1]);`, [name, args]);
          const ids = await call('gameIds');
          for (const game of GAMES) {
            console.log(`round ${round + 1}, ${which} program, ${game}`);
            (results[which][game] ||= []).push(await measureGame(call, ids[game], console.log));
          }
        } finally {
          await driver.close();
          // The program has closed its database before the next one opens it.
          await driver.waitForNoProcess(programs[which]);
        }
      }
    }
  } finally {
    await driver.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('\nThe real window (WebKitGTK), ' + rounds + ' round(s); before: ' + before + ', after: ' + after);
  report(results, ['before', 'after'], console.log);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
