// The screenshot walk (tests/web/helpers/walk.js) in the real desktop window:
// WebKitGTK draws form controls with its own theme unless the page draws
// them itself, so what Chromium shows proves nothing here. Every page, tab
// and dialog, every visible control's text measured against its background
// in the window's own picture, and no text clipped unseen, at 1400 × 900 and
// in the narrow layout.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { Driver } = require('./driver');
const { walk } = require('../../web/helpers/walk');
const { prepareWalkData } = require('../../web/helpers/walk-data');

const TOOL = process.env.MAROLIN_TOOL;
assert.ok(TOOL, 'MAROLIN_TOOL must name the built marolin-tool');

let driver;
let data;

before(async () => {
  data = prepareWalkData(TOOL, path.join(__dirname, '../../web/fixtures/puzzles.csv'));
  driver = await Driver.start();
  await driver.open(['--db', data.db]);
  // The walk's steps wait for engine lines and imports inside the page.
  await driver.request('POST', driver.s('/timeouts'), { script: 300000 });
  await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
});

after(async () => {
  if (driver) await driver.stop();
  if (data) fs.rmSync(data.dir, { recursive: true, force: true });
});

function windowDriver(layout) {
  const prefix = 'walk-' + (layout === 'wide' ? '' : layout + '-');
  return {
    engine: 'webkitgtk ' + layout,
    async run(body, arg) {
      const answer = await driver.evalAsync('const arg = a[0];\n' + body, arg === undefined ? null : arg);
      if (answer.error !== undefined) throw new Error(answer.error);
      return answer.value;
    },
    async shot(name) {
      if (name) return (await driver.screenshot(prefix + name)).png;
      return Buffer.from(await driver.request('GET', driver.s('/screenshot')), 'base64');
    },
  };
}

// The window as it opens, then narrowed to a phone's width (the window has
// no minimum size).
const cases = [
  { layout: 'wide', width: 1400, height: 900, title: 'at 1400 × 900 (as it opens)' },
  { layout: 'narrow', width: 390, height: 844, title: 'at 390 × 844 (the narrow layout)' },
];

describe('the screenshot walk in the desktop window', () => {
  for (const c of cases) {
    test(c.title + ' every control is legible and nothing is clipped unseen', { timeout: 600000 }, async () => {
      await driver.request('POST', driver.s('/window/rect'), { width: c.width, height: c.height });
      await driver.waitFor(`innerWidth === ${c.width} && innerHeight === ${c.height}`, 'the window at ' + c.width + ' × ' + c.height);
      const results = await walk(windowDriver(c.layout), c.layout);
      assert.ok(results.measured > 0, 'the walk measured no control');
      assert.deepEqual({ legibility: results.legibility, clipped: results.clipped }, { legibility: [], clipped: [] });
    });
  }
});
