// The evaluation inspector against the real program: the terms it shows are
// the ones `marolin-tool eval` computes for the same position, in its three
// modes, within its depth bounds, and never from an answer that a later
// request has overtaken.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const { openPage, closeBrowser, until, TOOL, STOCKFISH } = require('./helpers/page');
const { Backend } = require('./helpers/backend');

after(closeBrowser);

// Many terms at work, some of them with different middle-game and endgame
// values, others zero.
const MIDDLEGAME = '2r2rk1/1b3ppp/p3pn2/1p6/3P4/P1B2N2/1P3PPP/2R1R1K1 w - - 0 20';
const OTHER = 'r1b2rk1/pp1n1ppp/2pb4/q2p4/3P4/2NBPN2/PPQ2PPP/R4RK1 w - - 0 11';
const ENDING = '6k1/5ppp/8/3P4/2B5/8/5PPP/6K1 b - - 0 40';
const START = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';

const TERMS = [
  ['material', 'Materiaal'],
  ['pst', 'Stukplaatsing'],
  ['mobility', 'Mobiliteit'],
  ['pawn_structure', 'Pionstructuur'],
  ['king_safety', 'Koningsveiligheid'],
  ['rooks', 'Torens'],
  ['bishops', 'Lopers'],
  ['outposts', 'Outposts'],
  ['threats', 'Dreigingen'],
  ['space', 'Ruimte'],
  ['endgame', 'Eindspel'],
];

// The evaluator's own answer, from the tool.
function toolEval(fen, depth = 0) {
  return JSON.parse(execFileSync(TOOL, ['eval', fen, '--depth', String(depth)], { encoding: 'utf8' }));
}

function pawns(cp) {
  return (cp >= 0 ? '+' : '') + (cp / 100).toFixed(2);
}

// The rows a reader must see for an answer: label, value, (mid / end).
function expectedRows(answer) {
  const rows = TERMS.map(([key, label]) => {
    const t = answer[key];
    return [label, t.blended !== 0 ? pawns(t.blended) : '', t.mid !== 0 || t.end !== 0 ? '(' + pawns(t.mid) + ' / ' + pawns(t.end) + ')' : ''];
  });
  rows.push(['Totaal', pawns(answer.total.blended), '']);
  return rows;
}

async function shownRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#inspPanel .insp-terms tr')].map((tr) => [...tr.children].map((td) => td.textContent)));
}

async function waitForRows(page, answer, what) {
  const want = JSON.stringify(expectedRows(answer));
  await until(async () => JSON.stringify(await shownRows(page)) === want, what, 30000);
}

// An inspector in a box of its own over the page, as a page beside its
// board would have it. The page's fetch is watched: `__sent` records every
// breakdown request the moment it is made, `__answered` every answer once
// the page has read it and run what follows.
async function makeInspector(page, withButton = true) {
  await page.evaluate((button) => {
    const host = document.createElement('div');
    host.id = 'inspHost';
    host.className = 'panel';
    host.style.cssText = 'position:fixed;top:70px;right:20px;width:380px;z-index:50';
    if (button) {
      const b = document.createElement('button');
      b.type = 'button';
      b.id = 'inspBtn';
      b.textContent = 'ƒ inspecteur';
      host.appendChild(b);
    }
    const panel = document.createElement('div');
    panel.id = 'inspPanel';
    host.appendChild(panel);
    document.body.appendChild(host);
    window.__sent = [];
    window.__answered = [];
    const fetchBefore = window.fetch;
    window.fetch = async (url, init) => {
      const watched = String(url) === '/api/eval/breakdown';
      const body = watched ? JSON.parse(init.body) : null;
      if (watched) __sent.push(body);
      const res = await fetchBefore(url, init);
      if (watched) {
        const json = res.json.bind(res);
        res.json = async () => {
          try {
            return await json();
          } finally {
            // After the page's own continuation has run.
            setTimeout(() => __answered.push(body), 0);
          }
        };
      }
      return res;
    };
    window.__insp = createEvalInspector({ btnId: button ? 'inspBtn' : undefined, panelId: 'inspPanel' });
  }, withButton);
}

const sent = (page) => page.evaluate(() => __sent.map((b) => [b.fen, b.depth]));

async function lineText(page) {
  return page.evaluate(() => {
    const l = document.querySelector('#inspPanel .insp-line');
    return l && !l.hidden ? l.textContent : null;
  });
}

// The fake clock, taken over once the page is up: scheduled updates run only
// when the test moves it.
async function pauseClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
}

describe('evaluation inspector', () => {
  it('shows the terms that the evaluator computes, after a search and raw', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    await makeInspector(page);
    assert.equal(await page.isVisible('#inspPanel'), false, 'off at first');
    await page.evaluate((f) => __insp.refresh(f), MIDDLEGAME);
    await page.click('#inspBtn');
    assert.equal(await page.evaluate(() => __insp.isOn()), true);
    assert.match(await page.getAttribute('#inspBtn', 'class'), /\bon\b/);
    assert.deepEqual(await page.locator('#inspPanel .insp-mode').allTextContents(), ['Rauw', 'Zoek', 'Engine']);
    assert.equal(await page.textContent('#inspPanel .insp-mode.on'), 'Zoek');
    assert.equal(await page.textContent('#inspPanel .insp-depth-value'), '4');
    // Search mode at depth 4: the leaf's terms and the searched line.
    const searched = toolEval(MIDDLEGAME, 4);
    await waitForRows(page, searched, 'the searched breakdown');
    assert.equal(await lineText(page), 'na: ' + searched.line.join(' '));
    assert.deepEqual(await sent(page), [[MIDDLEGAME, 4]]);
    await p.shot('inspector-search');
    // Raw: the position itself, no depth control, no line.
    await page.click('#inspPanel .insp-mode:text-is("Rauw")');
    await waitForRows(page, toolEval(MIDDLEGAME, 0), 'the raw breakdown');
    assert.equal(await page.isVisible('#inspPanel .insp-depth'), false);
    assert.equal(await lineText(page), null);
    assert.deepEqual((await sent(page)).at(-1), [MIDDLEGAME, 0]);
    // A position where every term is 0: empty values, no brackets, +0.00.
    await page.evaluate((f) => __insp.refresh(f), START);
    await waitForRows(page, toolEval(START, 0), 'the start position');
    assert.deepEqual((await shownRows(page)).at(-1), ['Totaal', '+0.00', '']);
    assert.equal(await page.textContent('#inspPanel .insp-terms'), TERMS.map(([, l]) => l).join('') + 'Totaal+0.00');
    // Switched off: hidden, and the button no longer marked.
    await page.click('#inspBtn');
    assert.equal(await page.isVisible('#inspPanel'), false);
    assert.doesNotMatch(await page.getAttribute('#inspBtn', 'class') || '', /\bon\b/);
    await p.assertClean();
    await p.close();
  });

  it('asks for depth 0 raw and in engine mode, and for 1 to 6 in search mode', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    await makeInspector(page);
    await pauseClock(page);
    const step = async (selector) => {
      await page.click(selector, { force: true });
      await page.clock.runFor(200);
    };
    await page.evaluate((f) => __insp.refresh(f), OTHER);
    await step('#inspBtn');
    for (let i = 0; i < 3; i++) await step('#inspPanel .insp-step:text-is("−")');
    assert.equal(await page.textContent('#inspPanel .insp-depth-value'), '1');
    assert.equal(await page.isDisabled('#inspPanel .insp-step:text-is("−")'), true);
    await step('#inspPanel .insp-step:text-is("−")'); // at the bound: nothing
    for (let i = 0; i < 6; i++) await step('#inspPanel .insp-step:text-is("+")'); // the last one is past 6
    assert.equal(await page.textContent('#inspPanel .insp-depth-value'), '6');
    await step('#inspPanel .insp-mode:text-is("Rauw")');
    await step('#inspPanel .insp-mode:text-is("Engine")');
    assert.deepEqual(
      (await sent(page)).map(([, d]) => d),
      [4, 3, 2, 1, 2, 3, 4, 5, 6, 0, 0],
    );
    // The depth is kept for the next search; the answer is the tool's.
    await step('#inspPanel .insp-mode:text-is("Zoek")');
    assert.deepEqual((await sent(page)).at(-1), [OTHER, 6]);
    const deep = toolEval(OTHER, 6);
    await waitForRows(page, deep, 'the depth-6 breakdown');
    assert.equal(await lineText(page), 'na: ' + deep.line.join(' '));
    await p.assertClean();
    await p.close();
  });

  it('asks nothing while off, and asks for the latest position once switched on', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    await makeInspector(page, false);
    await pauseClock(page);
    await page.evaluate(([a, b]) => {
      __insp.refresh(a);
      __insp.noteEngineLeaf(b);
      __insp.refresh(b);
    }, [MIDDLEGAME, OTHER]);
    await page.clock.runFor(1000);
    assert.deepEqual(await sent(page), []);
    assert.equal(await page.isVisible('#inspPanel'), false);
    await page.evaluate(() => __insp.setOn(true));
    await page.clock.runFor(200);
    assert.deepEqual(await sent(page), [[OTHER, 4]]);
    await page.evaluate(() => __insp.setOn(false));
    await page.evaluate((f) => __insp.refresh(f), MIDDLEGAME);
    await page.clock.runFor(1000);
    assert.equal((await sent(page)).length, 1);
    await p.close();
  });

  it('in engine mode shows the end of the engine line, or the position while there is none', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    await makeInspector(page);
    await page.evaluate((f) => __insp.refresh(f), MIDDLEGAME);
    await page.click('#inspBtn');
    await page.click('#inspPanel .insp-mode:text-is("Engine")');
    // No leaf yet: the position itself, without the line above the table.
    await waitForRows(page, toolEval(MIDDLEGAME, 0), 'the position without a leaf');
    assert.equal(await lineText(page), null);
    assert.equal(await page.isVisible('#inspPanel .insp-depth'), false);
    // A leaf: its breakdown, marked as the end of the engine line.
    await page.evaluate((f) => __insp.noteEngineLeaf(f), ENDING);
    await waitForRows(page, toolEval(ENDING, 0), 'the leaf');
    assert.equal(await lineText(page), 'op engine-PV-eindstand');
    assert.deepEqual((await sent(page)).at(-1), [ENDING, 0]);
    // A new position forgets the leaf.
    await page.evaluate((f) => __insp.refresh(f), OTHER);
    await waitForRows(page, toolEval(OTHER, 0), 'the new position');
    assert.equal(await lineText(page), null);
    // A leaf noted in search mode belongs to its own position: after a move
    // the engine mode shows the new position, not the old line's end.
    await page.click('#inspPanel .insp-mode:text-is("Zoek")');
    await page.evaluate(([leaf, next]) => {
      __insp.noteEngineLeaf(leaf);
      __insp.refresh(next);
    }, [ENDING, MIDDLEGAME]);
    await page.click('#inspPanel .insp-mode:text-is("Engine")');
    await waitForRows(page, toolEval(MIDDLEGAME, 0), 'the position after a move');
    assert.deepEqual((await sent(page)).at(-1), [MIDDLEGAME, 0]);
    assert.equal(await lineText(page), null);
    await p.assertClean();
    await p.close();
  });

  it('follows the live analysis of the real engine to the end of its best line', async () => {
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Stockfish', path: STOCKFISH }] } });
    const { page } = p;
    assert.equal((await page.evaluate(() => apiPost('/api/engines/select', { name: 'Stockfish' }))).ok, true);
    await makeInspector(page);
    await page.evaluate((f) => {
      window.__leaves = [];
      __insp.refresh(f);
      window.__live = createLiveEval({
        getFen: () => f,
        evalInspector: { noteEngineLeaf: (l) => (__leaves.push(l), __insp.noteEngineLeaf(l)) },
      });
    }, MIDDLEGAME);
    await page.click('#inspBtn');
    await page.click('#inspPanel .insp-mode:text-is("Engine")');
    await page.evaluate(() => __live.setOn(true));
    // The engine's line runs at least one move: its end is another position.
    await until(async () => (await page.evaluate(() => __leaves.length)) > 0, 'an engine update', 60000);
    await page.evaluate(() => __live.setOn(false));
    const leaf = await page.evaluate(() => __leaves.at(-1));
    assert.notEqual(leaf, MIDDLEGAME);
    await waitForRows(page, toolEval(leaf, 0), 'the breakdown of the engine leaf');
    assert.deepEqual((await sent(page)).at(-1), [leaf, 0]);
    assert.equal(await lineText(page), 'op engine-PV-eindstand');
    await p.shot('inspector-engine');
    await p.assertClean();
    await p.close();
  });

  it('never draws an answer that a later request has overtaken', async () => {
    // The program's answers, given by the test so that the first one can be
    // held back until after the second has been drawn.
    const backend = Backend.bare();
    let release;
    const held = new Promise((r) => (release = r));
    backend.route('POST', '/api/eval/breakdown', async (body) => {
      if (body.fen === MIDDLEGAME) await held;
      return toolEval(body.fen, body.depth);
    });
    const p = await openPage({ mode: 'program', backend });
    const { page } = p;
    await makeInspector(page);
    await page.evaluate(() => {
      // Every drawing of the table, in order.
      window.__drawings = [];
      new MutationObserver(() => {
        const t = document.querySelector('#inspPanel .insp-table');
        if (t) __drawings.push(t.textContent);
      }).observe(document.getElementById('inspPanel'), { childList: true, subtree: true, characterData: true });
    });
    await page.evaluate((f) => __insp.refresh(f), MIDDLEGAME);
    await page.click('#inspBtn');
    await until(() => backend.callsTo('POST /api/eval/breakdown').length === 1, 'the first request');
    await page.evaluate((f) => __insp.refresh(f), OTHER);
    await waitForRows(page, toolEval(OTHER, 4), 'the second answer');
    release();
    await page.waitForFunction((f) => __answered.some((b) => b.fen === f), MIDDLEGAME);
    await waitForRows(page, toolEval(OTHER, 4), 'the second answer, still');
    const stale = expectedRows(toolEval(MIDDLEGAME, 4)).flat().join('');
    const drawings = await page.evaluate(() => __drawings);
    assert.ok(!drawings.includes(stale), 'the overtaken answer was drawn');
    assert.equal(drawings.filter(Boolean)[0], 'laden…');
    await p.assertClean();
    await p.close();
  });

  it('shows the program\'s error, keeping mode and depth', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    await makeInspector(page);
    const toolError = spawnSync(TOOL, ['eval', 'onzin/fen'], { encoding: 'utf8' }).stderr.trim();
    assert.match(toolError, /^invalid FEN/);
    await page.evaluate(() => __insp.refresh('onzin/fen'));
    await page.click('#inspBtn');
    await page.waitForSelector('#inspPanel .insp-error');
    assert.equal(await page.textContent('#inspPanel .insp-table'), 'Fout: ' + toolError);
    assert.equal(await page.textContent('#inspPanel .insp-mode.on'), 'Zoek');
    assert.equal(await page.textContent('#inspPanel .insp-depth-value'), '4');
    // A readable position draws the table again.
    await page.evaluate((f) => __insp.refresh(f), ENDING);
    await waitForRows(page, toolEval(ENDING, 4), 'the table after an error');
    await p.assertClean();
    await p.close();
  });
});
