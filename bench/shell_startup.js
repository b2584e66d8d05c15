// From start to a usable page, through WebKitGTK's WebDriver: the desktop
// program on a database (the load screen gone) against a bare WebKitGTK
// window painting a static page, alternating, in the same run. Each round
// starts the program through a new WebDriver session and ends when the
// condition holds and two animation frames have passed; the session start
// is inside the figure for both.
//
// usage (see shell_startup.sh): node shell_startup.js <marolin> <bare_webview> <db> <rounds>

const { Driver } = require('../tests/shell/desktop/driver');
const [marolin, bare, db, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);

// The page's own clock of one start, in ms after the session request: the
// navigation's start, the last of the page's script modules in (main.js and
// the modules it imports, each its own file), the document parsed, the
// modules run (module scripts are deferred: they run after the document is
// parsed and before its DOMContentLoaded ends), the first paint, the moment
// the page saw the database ready (when it marks it) and its load event;
// then when the driver saw the condition hold. The figure itself ends two
// frames later.
const TIMELINE = `
  const nav = performance.getEntriesByType('navigation')[0] || {};
  const modules = performance.getEntriesByType('resource').filter((e) => e.name.includes('/static/js/') && e.name.endsWith('.js'));
  const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint') || {};
  const ready = performance.getEntriesByName('marolin:db-ready')[0] || {};
  return { origin: performance.timeOrigin, script: modules.length ? Math.max(...modules.map((e) => e.responseEnd)) : null,
           parsed: nav.domInteractive, ran: nav.domContentLoadedEventEnd, loaded: nav.loadEventEnd, paint: paint.startTime,
           ready: ready.startTime };`;

async function startOnce(driver, binary, args, readyExpression) {
  const wall0 = Date.now();
  const t0 = process.hrtime.bigint();
  await driver.openBinary(binary, args);
  const opened = process.hrtime.bigint();
  await driver.waitFor(readyExpression, 'the page to be usable', 600000);
  const seen = process.hrtime.bigint();
  await driver.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const t1 = process.hrtime.bigint();
  const marks = await driver.execute(TIMELINE);
  await driver.close();
  const at = (ms) => (typeof ms === 'number' && ms > 0 ? marks.origin - wall0 + ms : null);
  return {
    total: Number(t1 - t0) / 1e6,
    session: Number(opened - t0) / 1e6,
    timeline: {
      navigation: marks.origin - wall0,
      script: at(marks.script),
      parsed: at(marks.parsed),
      ran: at(marks.ran),
      paint: at(marks.paint),
      ready: at(marks.ready),
      loaded: at(marks.loaded),
      seen: Number(seen - t0) / 1e6,
    },
  };
}

function summary(name, runs) {
  const totals = runs.map((r) => r.total).sort((a, b) => a - b);
  const sessions = runs.map((r) => r.session).sort((a, b) => a - b);
  const median = (xs) => xs[Math.floor(xs.length / 2)];
  console.log(
    `${name.padEnd(28)} median ${median(totals).toFixed(0)} ms  min ${totals[0].toFixed(0)} ms  max ${totals.at(-1).toFixed(0)} ms` +
      `  (session start median ${median(sessions).toFixed(0)} ms)  runs: ${runs.map((r) => r.total.toFixed(0)).join(' ')}`,
  );
  const points = Object.keys(runs[0].timeline);
  const cells = points
    .map((k) => {
      const xs = runs.map((r) => r.timeline[k]).filter((x) => x !== null).sort((a, b) => a - b);
      return xs.length ? `${k} ${median(xs).toFixed(0)}` : null;
    })
    .filter((x) => x !== null);
  console.log(`${''.padEnd(28)} timeline (median ms after the session request): ${cells.join(', ')}`);
}

(async () => {
  const driver = await Driver.start();
  const ours = [];
  const reference = [];
  try {
    for (let i = 0; i < rounds; ++i) {
      reference.push(await startOnce(driver, bare, [], "document.readyState === 'complete' && !!document.getElementById('ready')"));
      ours.push(await startOnce(driver, marolin, ['--db', db], "document.getElementById('dbLoadScreen').hidden === true"));
      // The program has closed its database before the next start opens it.
      await driver.waitForNoProcess(marolin);
    }
  } finally {
    await driver.stop();
  }
  summary('bare WebKitGTK window', reference);
  summary('Brevant, load screen gone', ours);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
