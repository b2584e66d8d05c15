// The screenshot walk in Chromium (helpers/walk.js): every page, tab and
// dialog against the real program, every visible control's text measured
// against its background in the picture, and no text clipped unseen, at the
// window's size and in the narrow layout of a phone. The same walk runs in
// the real window (tests/shell/desktop).

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeBrowser, TOOL, STOCKFISH } = require('./helpers/page');
const { walk } = require('./helpers/walk');
const { prepareWalkData } = require('./helpers/walk-data');

let data;
before(() => {
  data = prepareWalkData(TOOL, path.join(__dirname, 'fixtures/puzzles.csv'));
});
after(async () => {
  await closeBrowser();
  if (data) fs.rmSync(data.dir, { recursive: true, force: true });
});

const cases = [
  { layout: 'wide', viewport: { width: 1400, height: 900 }, title: 'at 1400 × 900 (the window)' },
  { layout: 'narrow', viewport: { width: 390, height: 844 }, title: 'at 390 × 844 (the narrow layout)' },
];

describe('the screenshot walk in Chromium', () => {
  for (const c of cases) {
    test(c.title + ' every control is legible and nothing is clipped unseen', { timeout: 600000 }, async () => {
      const p = await openPage({
        mode: 'program',
        viewport: c.viewport,
        program: { db: data.db, engines: [{ name: 'Stockfish', path: STOCKFISH }] },
      });
      try {
        const prefix = 'walk-' + (c.layout === 'wide' ? '' : c.layout + '-');
        const driver = {
          engine: 'chromium ' + c.layout,
          run: (body, arg) => p.page.evaluate(`(async (arg) => {\n${body}\n})(${JSON.stringify(arg === undefined ? null : arg)})`),
          shot: async (name) => (name ? fs.readFileSync(await p.shot(prefix + name)) : p.page.screenshot()),
        };
        const results = await walk(driver, c.layout);
        assert.ok(results.measured > 0, 'the walk measured no control');
        assert.deepEqual({ legibility: results.legibility, clipped: results.clipped }, { legibility: [], clipped: [] });
        await p.assertClean();
      } finally {
        await p.close();
      }
    });
  }
});
