// The screenshot walk in Chromium (helpers/walk.js): every page, tab and
// dialog against the real program, every visible control's text measured
// against its background in the picture, and no text clipped unseen, at the
// window's size and in the narrow layout of a phone. The same walk runs in
// the real window (tests/shell/desktop).
//
// The walk's parts need nothing of one another; each legibility-*.test.js
// walks one of them, in both layouts, so that the parts run beside each
// other and none runs for long.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeBrowser, TOOL, STOCKFISH } = require('./page');
const { walk } = require('./walk');
const { prepareWalkData } = require('./walk-data');

const LAYOUTS = [
  { layout: 'wide', viewport: { width: 1400, height: 900 }, title: 'at 1400 × 900 (the window)' },
  { layout: 'narrow', viewport: { width: 390, height: 844 }, title: 'at 390 × 844 (the narrow layout)' },
];

// Registers the walk of `part` (a part of the walk, see walk.js; `title`
// says which) in both layouts.
function walkPart(part, title) {
  let data;
  before(() => {
    data = prepareWalkData(TOOL, path.join(__dirname, '../fixtures/puzzles.csv'));
  });
  after(async () => {
    await closeBrowser();
    if (data) fs.rmSync(data.dir, { recursive: true, force: true });
  });

  describe('the screenshot walk in Chromium: ' + title, () => {
    for (const c of LAYOUTS) {
      test(c.title + ' every control is legible and nothing is clipped unseen', async () => {
        const p = await openPage({
          mode: 'program',
          viewport: c.viewport,
          program: { db: data.db, engines: [{ name: 'Stockfish', path: STOCKFISH }] },
        });
        try {
          const prefix = 'walk-' + (c.layout === 'wide' ? '' : c.layout + '-');
          const driver = {
            engine: 'chromium ' + c.layout,
            // The walk's steps name the page's internals (showPage): they run
            // with the page's test hook in scope, as the desktop driver runs them.
            run: (body, arg) =>
              p.page.evaluate(`(async (arg) => { with (window.__marolinPage || {}) {\n${body}\n} })(${JSON.stringify(arg === undefined ? null : arg)})`),
            shot: async (name) => (name ? fs.readFileSync(await p.shot(prefix + name)) : p.page.screenshot()),
          };
          const results = await walk(driver, c.layout, part);
          assert.ok(results.measured > 0, 'the walk measured no control');
          assert.deepEqual({ legibility: results.legibility, clipped: results.clipped }, { legibility: [], clipped: [] });
          await p.assertClean();
        } finally {
          await p.close();
        }
      });
    }
  });
}

module.exports = { walkPart };
