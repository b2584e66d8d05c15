// The screenshot walk (tests/web/helpers/walk.js) in the real desktop window:
// WebKitGTK draws form controls with its own theme unless the page draws
// them itself, so what Chromium shows proves nothing here. Every page, tab
// and dialog, every visible control's text measured against its background
// in the window's own picture, and no text clipped unseen, in one layout:
// each layout is a test file of its own (legibility-<layout>.test.js), with
// a program of its own, so the two walks run side by side.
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

function windowDriver(driver, layout) {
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

// The walk of one layout: `layout` ('wide' or 'narrow') at `width` ×
// `height`, under the test title `title`. With `restart`, the page starts
// afresh once the window has that size, as when the program is started in
// a window that size: the walk's views expect the page the layout's own
// start sets up, not one narrowed beneath a wide start.
function legibilityWalk({ layout, width, height, title, restart = false }) {
  let driver;
  let data;

  before(async () => {
    data = prepareWalkData(TOOL, path.join(__dirname, '../../web/fixtures/puzzles.csv'));
    driver = await Driver.start();
    // The walk's steps wait for engine lines and imports inside the page,
    // as long as the driver lets a script run.
    await driver.open(['--db', data.db]);
    await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
  });

  after(async () => {
    if (driver) await driver.stop();
    if (data) fs.rmSync(data.dir, { recursive: true, force: true });
  });

  describe('the screenshot walk in the desktop window', () => {
    test(title + ' every control is legible and nothing is clipped unseen', async () => {
      await driver.request('POST', driver.s('/window/rect'), { width, height });
      await driver.waitFor(`innerWidth === ${width} && innerHeight === ${height}`, 'the window at ' + width + ' × ' + height);
      if (restart) {
        // The old page is marked, so that only the new one counts.
        await driver.execute('window.__oldPage = true; location.reload();');
        await driver.waitFor(
          "!window.__oldPage && document.readyState === 'complete' && document.getElementById('dbLoadScreen').hidden === true",
          'the page started afresh at ' + width + ' × ' + height,
        );
      }
      const results = await walk(windowDriver(driver, layout), layout);
      assert.ok(results.measured > 0, 'the walk measured no control');
      assert.deepEqual({ legibility: results.legibility, clipped: results.clipped }, { legibility: [], clipped: [] });
    });
  });
}

module.exports = { legibilityWalk };
