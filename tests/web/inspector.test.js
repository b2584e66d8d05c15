// The evaluation inspector against the real program: the terms it shows are
// the ones `marolin-tool eval` computes for the same position, in its three
// modes, within its depth bounds, and never from an answer that a later
// request has overtaken.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { openPage, closeBrowser, until, TOOL, STOCKFISH } = require('./helpers/page');
const { Backend, Failure, evalMessage } = require('./helpers/backend');
const { writeEngine, BROKEN_ENGINES } = require('./helpers/engines');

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
  await until(async () => JSON.stringify(await shownRows(page)) === want, what);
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
    await p.pauseClock(); // scheduled updates run only when the test moves the clock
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
    await p.pauseClock(); // scheduled updates run only when the test moves the clock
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
    await until(async () => (await page.evaluate(() => __leaves.length)) > 0, 'an engine update');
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

// ---- the Positie pane ----

const ASPECTS = [
  ['mat', 'material', 'materiaal'],
  ['mob', 'mobility', 'activiteit'],
  ['king', 'king_safety', 'koning'],
  ['pst', 'pst', 'stukken'],
  ['pawns', 'pawn_structure', 'pionnen'],
  ['rooks', 'rooks', 'torens'],
  ['bishops', 'bishops', 'lopers'],
  ['outposts', 'outposts', 'outposts'],
  ['thr', 'threats', 'dreiging'],
  ['eg', 'endgame', 'eindspel'],
];

// Black to move, with plenty of sensible moves for eight lines.
const BLACK_TO_MOVE = 'r1bqk2r/pppp1ppp/2n2n2/2b1p3/2B1P3/3P1N2/PPP2PPP/RNBQK2R b KQkq - 0 5';

// Records, in the page, every analysis message of the event streams and
// every batch request: the message it was made for (the one being handled
// when it is sent), its end positions and, once the page has read the answer
// and run what follows, the answer.
async function recordAnalysis(page) {
  await page.evaluate(() => {
    window.__evalMsgs = [];
    window.__evalUrls = [];
    const Source = window.EventSource;
    window.EventSource = function (url) {
      // The address as the view asks it, without the transport's token.
      __evalUrls.push(url.replace(/&token=[0-9a-f]*$/, ''));
      const s = new Source(url);
      // Registered before the page's own handler: it runs first.
      s.addEventListener('message', (e) => {
        try {
          __evalMsgs.push(JSON.parse(e.data));
        } catch {
          // not a message of ours
        }
      });
      return s;
    };
    window.__batches = [];
    const fetchBefore = window.fetch;
    window.fetch = async (url, init) => {
      if (String(url) !== '/api/eval/breakdown/batch') return fetchBefore(url, init);
      const batch = { msg: __evalMsgs.at(-1), fens: JSON.parse(init.body).fens, answer: null, done: false };
      __batches.push(batch);
      const res = await fetchBefore(url, init);
      const json = res.json.bind(res);
      res.json = async () => {
        const v = await json();
        setTimeout(() => Object.assign(batch, { answer: v, done: true }), 0);
        return v;
      };
      return res;
    };
  });
}

// Every drawing of the pane's body, in order.
async function recordPane(page) {
  await page.evaluate(() => {
    window.__paneDrawings = [];
    new MutationObserver(() => {
      const b = document.querySelector('#panePositie .pos-body');
      if (b) __paneDrawings.push(b.textContent);
    }).observe(document.getElementById('panePositie'), { childList: true, subtree: true, characterData: true });
  });
}

const paneText = (page) => page.evaluate(() => (document.querySelector('#panePositie .pos-body') || {}).textContent);

async function matrix(page) {
  return page.evaluate(() => {
    const rows = [...document.querySelectorAll('#panePositie .pos-matrix tr')];
    return rows.map((tr) => [...tr.children].map((c) => (c.classList.contains('win') ? '*' : '') + c.textContent));
  });
}

function scoreOf(line) {
  if (line.mate !== null && line.mate !== undefined && line.mate !== 0) return '#' + line.mate;
  return line.cp === null || line.cp === undefined ? '' : pawns(line.cp);
}

describe('Positie pane', () => {
  it('compares the real engine\'s lines by the evaluator\'s breakdown of where each line ends', async () => {
    // A window narrower than the wide layouts, where the tab buttons show.
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Stockfish', path: STOCKFISH }] }, viewport: { width: 1280, height: 900 } });
    const { page } = p;
    assert.equal((await page.evaluate(() => apiPost('/api/engines/select', { name: 'Stockfish' }))).ok, true);
    await page.evaluate((f) => homeGame.showSearched(f), BLACK_TO_MOVE);
    await recordAnalysis(page);
    await recordPane(page);
    assert.equal(await page.isVisible('#btnAnalyse.on'), false);
    await page.click('#tabPositie');
    // Opening the pane switches the analysis on, with eight lines.
    assert.equal(await page.isVisible('#panePositie'), true);
    assert.equal(await page.isVisible('#btnAnalyse.on'), true);
    await page.waitForSelector('#panePositie .pos-matrix tr:nth-child(3)');
    assert.equal((await page.evaluate(() => __paneDrawings.filter(Boolean)))[0], 'Engine rekent varianten…');
    assert.match((await page.evaluate(() => __evalUrls))[0], /&lines=8$/);
    // Stopped, and every batch answered: the last drawing is the last batch's.
    await page.click('#btnAnalyse');
    await page.waitForFunction(() => __batches.length > 0 && __batches.every((b) => b.done));
    const { msg, fens, answer } = await page.evaluate(() => __batches.at(-1));
    assert.deepEqual(fens, msg.lines.map((l) => l.end_fen).filter(Boolean));
    assert.ok(msg.lines.length >= 3, 'several lines');
    // Each end position's breakdown is the evaluator's, of its settled form.
    for (const item of answer.items) {
      const tool = toolEval(item.quiet_fen, 0);
      for (const [, term] of ASPECTS) assert.deepEqual(item[term], tool[term], term + ' of ' + item.fen);
    }
    // The matrix: one row per line in the engine's order; a column per
    // aspect where some line differs from 0; the best line for Black (the
    // lowest value) marked in each column when it is better than level.
    const values = msg.lines.map((l) => {
      const item = answer.items.find((it) => it.fen === l.end_fen);
      return Object.fromEntries(ASPECTS.map(([key, term]) => [key, item ? item[term].blended : 0]));
    });
    const shown = ASPECTS.filter(([key]) => values.some((v) => Math.round(v[key]) !== 0));
    const rows = [['zet', 'eval', ...shown.map(([, , label]) => label)]];
    msg.lines.forEach((line, i) => {
      const forcing = line.mate ? 'mat in ' + Math.abs(line.mate) + (line.mate > 0 ? ' (wit)' : ' (zwart)') : line.draw_rep ? 'remise door herhaling' : '';
      const row = [line.pv[0] + (forcing ? ' ' + forcing : ''), scoreOf(line)];
      for (const [key] of shown) {
        let best = -1;
        msg.lines.forEach((other, j) => {
          if (other.mate || other.draw_rep) return;
          if (best < 0 || -values[j][key] > -values[best][key]) best = j;
        });
        const win = best === i && Math.round(-values[i][key]) > 0;
        row.push((win ? '*' : '') + (Math.round(values[i][key]) !== 0 ? pawns(values[i][key]) : ''));
      }
      rows.push(row);
    });
    assert.deepEqual(await matrix(page), rows);
    await p.shot('positie-matrix');
    await page.click('#panePositie .pos-view:text-is("Aspect-winnaars")');
    await p.shot('positie-winners');
    await page.click('#panePositie .pos-view:text-is("Kaarten")');
    assert.equal(await page.locator('#panePositie .pos-card').count(), msg.lines.length);
    await p.shot('positie-cards');
    // Switched back on and the pane closed: the analysis falls back to the
    // number of lines the engine settings ask for.
    await page.click('#btnAnalyse');
    await page.click('#tabZetten');
    const ownLines = '&lines=' + (await page.inputValue('#engineLines'));
    assert.notEqual(ownLines, '&lines=8');
    await until(async () => (await page.evaluate(() => __evalUrls.at(-1))).endsWith(ownLines), 'the analysis with its own lines');
    assert.equal(await page.isVisible('#panePositie'), false);
    await page.click('#btnAnalyse');
    await p.assertClean();
    await p.close();
  });

  it('draws the three views: winners for the side to move, forcing lines apart, text as text', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    await page.evaluate(() => {
      const host = document.createElement('div');
      host.id = 'paneHost';
      host.className = 'panel';
      host.style.cssText = 'position:fixed;top:70px;right:20px;width:560px;z-index:50';
      document.body.appendChild(host);
      window.__pane = createPositionPane('paneHost');
      window.__requests = 0;
      const fetchBefore = window.fetch;
      // Home's own start-up (engine list, games, explorer) may still be
      // talking; what counts is any evaluation the pane would ask for.
      window.fetch = (...a) => (/\/api\/eval/.test(String(a[0] && a[0].url ? a[0].url : a[0])) && __requests++, fetchBefore(...a));
    });
    const views = async () => {
      const out = {};
      for (const view of ['Matrix', 'Aspect-winnaars', 'Kaarten']) {
        await page.click('#paneHost .pos-view:text-is("' + view + '")');
        out[view] = await page.evaluate(() => {
          const body = document.querySelector('#paneHost .pos-body');
          const m = body.querySelector('.pos-matrix');
          if (m) return [...m.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => (c.classList.contains('win') ? '*' : '') + c.textContent));
          const rows = body.querySelectorAll('.pos-winner, .pos-card');
          return rows.length ? [...rows].map((r) => r.textContent) : body.textContent;
        });
      }
      return out;
    };
    const render = (items, sign) => page.evaluate(([i, s]) => __pane.render(i, s), [items, sign]);
    const item = (move, evalCp, aspects, extra = {}) => ({ move, evalCp, mate: null, forcing: null, aspects, ...extra });

    // Nothing yet; a note replaces the body.
    await render([], 1);
    assert.equal(await page.textContent('#paneHost .pos-body'), 'Engine rekent varianten…');
    assert.equal(await page.textContent('#paneHost .pos-view.on'), 'Matrix');

    // Black to move: the winner is the lowest value; ties go to the first;
    // a value that rounds to 0 is no value; the hostile move stays text.
    const HOSTILE = '<img src=x onerror="window.__pwned=1">';
    await render([
      item('Nf6', -15, { mat: 0, mob: -40, king: 10.4 }),
      item('d5', -5, { mat: 0, mob: -40, king: -20 }),
      item(HOSTILE, 30, { mat: 120, mob: 25, king: 0.3 }),
    ], -1);
    assert.deepEqual(await views(), {
      Matrix: [
        ['zet', 'eval', 'materiaal', 'activiteit', 'koning'],
        ['Nf6', '-0.15', '', '*-0.40', '+0.10'],
        ['d5', '-0.05', '', '-0.40', '*-0.20'],
        [HOSTILE, '+0.30', '+1.20', '+0.25', ''],
      ],
      'Aspect-winnaars': ['materiaal — geen zet verbetert dit', 'activiteit → Nf6 -0.40', 'koning → d5 -0.20'],
      Kaarten: [
        'Nf6 engine -0.15activiteit -0.40 · koning +0.10',
        'd5 engine -0.05activiteit -0.40 · koning -0.20',
        HOSTILE + ' engine +0.30activiteit +0.25 · materiaal +1.20',
      ],
    });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await p.shot('positie-views-black');

    // The same values with White to move: the highest wins.
    await render([item('e4', 20, { mob: 30 }), item('d4', 10, { mob: 50 })], 1);
    await page.click('#paneHost .pos-view:text-is("Aspect-winnaars")');
    assert.equal(await page.textContent('#paneHost .pos-winner'), 'activiteit → d4 +0.50');

    // The best line mates: a warning, and it wins nothing however good it
    // looks; a repetition is forcing too; every aspect rounding to 0 shows
    // no aspect at all.
    await render([
      item('Qxf7#', null, { mat: 900, thr: 0.2 }, { mate: 1, forcing: { kind: 'mate', n: 1, side: 'w' } }),
      item('Nc3', 35, { mat: 0.4 }),
      item('Kg1', 0, {}, { forcing: { kind: 'rep' } }),
      item('Ra1', null, {}, { mate: -3, forcing: { kind: 'mate', n: 3, side: 'b' } }),
    ], 1);
    const forcing = await views();
    assert.deepEqual(forcing.Matrix, [
      ['zet', 'eval', 'materiaal'],
      ['Qxf7# mat in 1 (wit)', '#1', '+9.00'],
      ['Nc3', '+0.35', ''],
      ['Kg1 remise door herhaling', '+0.00', ''],
      ['Ra1 mat in 3 (zwart)', '#-3', ''],
    ]);
    assert.deepEqual(forcing['Aspect-winnaars'], ['materiaal — geen zet verbetert dit']);
    assert.deepEqual(forcing.Kaarten, [
      'Qxf7# engine #1 · mat in 1 (wit)materiaal +9.00',
      'Nc3 engine +0.35—',
      'Kg1 engine +0.00 · remise door herhaling—',
      'Ra1 engine #-3 · mat in 3 (zwart)—',
    ]);
    assert.equal(await page.textContent('#paneHost .pos-warning'), '⚠ Beste zet forceert: Qxf7# — mat in 1 (wit)');
    assert.equal(await page.locator('#paneHost .pos-warning b').textContent(), 'Qxf7#');
    await page.click('#paneHost .pos-view:text-is("Matrix")');
    await p.shot('positie-forcing');
    await render([item('Nc3', 35, { mat: 0.4, mob: -0.2 }), item('e4', 30, {})], 1);
    assert.deepEqual(await views(), {
      Matrix: [['zet', 'eval'], ['Nc3', '+0.35'], ['e4', '+0.30']],
      'Aspect-winnaars': 'Nog geen onderscheidende aspecten.',
      Kaarten: ['Nc3 engine +0.35—', 'e4 engine +0.30—'],
    });
    await page.evaluate(() => __pane.note('Fout bij evalueren.'));
    await page.click('#paneHost .pos-view:text-is("Matrix")');
    assert.equal(await page.textContent('#paneHost .pos-body'), 'Fout bij evalueren.');
    // Switching views never asks the program anything.
    assert.equal(await page.evaluate(() => __requests), 0);
    await p.assertClean();
    await p.close();
  });

  it('makes one item per engine line from the batch answer', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    const breakdown = (material, threats) => ({ material: { mid: 0, end: 0, blended: material }, threats: { mid: 0, end: 0, blended: threats } });
    const items = await page.evaluate(([b1, b2]) => positieItems(
      [
        { cp: 25, mate: null, pv: ['e4', 'e5'], end_fen: 'X', draw_rep: false },
        { cp: null, mate: 2, pv: ['Qh5'], end_fen: 'Y', draw_rep: false },
        { cp: -30, mate: null, pv: [], end_fen: 'Z', draw_rep: false },
        { cp: 0, mate: null, pv: ['Kh1'], end_fen: null, draw_rep: true },
        { cp: null, mate: -1, pv: ['Kg2'], end_fen: 'X', draw_rep: false },
        { cp: 5, mate: 0, pv: ['a3'], end_fen: 'W', draw_rep: false },
      ],
      { items: [{ fen: 'Y', ...b2 }, { fen: 'X', ...b1 }, { fen: 'Z', error: 'illegal position' }] },
    ), [breakdown(100, -7), breakdown(300, 40)]);
    const zero = { mat: 0, mob: 0, king: 0, pst: 0, pawns: 0, rooks: 0, bishops: 0, outposts: 0, thr: 0, eg: 0 };
    assert.deepEqual(items, [
      { move: 'e4', evalCp: 25, mate: null, forcing: null, aspects: { ...zero, mat: 100, thr: -7 } },
      { move: 'Qh5', evalCp: null, mate: 2, forcing: { kind: 'mate', n: 2, side: 'w' }, aspects: { ...zero, mat: 300, thr: 40 } },
      { move: '?', evalCp: -30, mate: null, forcing: null, aspects: zero },
      { move: 'Kh1', evalCp: 0, mate: null, forcing: { kind: 'rep' }, aspects: zero },
      { move: 'Kg2', evalCp: null, mate: -1, forcing: { kind: 'mate', n: 1, side: 'b' }, aspects: { ...zero, mat: 100, thr: -7 } },
      { move: 'a3', evalCp: 5, mate: 0, forcing: null, aspects: zero },
    ]);
    await p.close();
  });

  it('says so when there is no engine', async () => {
    // Nothing configured and nothing detected: Home has no engine to add.
    const backend = Backend.bare().route('GET', '/api/engines', () => ({ active: null, detected: [], engines: [] }));
    // Under 1400 px, where the positie pane has a tab of its own.
    const p = await openPage({ mode: 'program', backend, viewport: { width: 1280, height: 900 } });
    const { page } = p;
    await page.click('#tabPositie');
    await page.waitForFunction(() => $('panePositie').textContent.includes('Geen engine'));
    assert.equal(await paneText(page), 'Geen engine — stel in via ⚙ Engine.');
    assert.equal(await page.textContent('#engineEval'), 'Geen engine — stel in via ⚙ Engine');
    await p.assertClean();
    await p.close();
  });

  // An engine is set, but broken: the pane says what the program says, not
  // that there is none. One cannot be started at all; the other starts and
  // dies at every search.
  for (const c of BROKEN_ENGINES) {
    it(`says why when the engine that is set ${c.what}`, async () => {
      const { dir, engine } = writeEngine('kapot', c);
      const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Kapot', path: engine }] }, viewport: { width: 1280, height: 900 } });
      const { page, backend } = p;
      try {
        await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the start of the engine chosen at load');
        await page.click('#tabPositie');
        await until(async () => (await paneText(page)) === c.text, 'the reason in the pane');
        assert.equal(await page.textContent('#engineEval'), c.text);
        await p.shot(`positie-engine-${c.fake ? 'dies' : 'unstartable'}`);
        await p.assertClean();
      } finally {
        await p.close();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  it('draws only the latest answer, and none for a position it has left', async () => {
    const backend = new Backend();
    const batches = [];
    let hold = null;
    backend.route('POST', '/api/eval/breakdown/batch', async (body) => {
      batches.push(body.fens);
      if (hold) await hold.promise;
      if (body.fens.includes('kapot')) throw new Failure('evaluator kapot');
      return { items: body.fens.map((fen, i) => ({ fen, quiet_fen: fen, material: { mid: 0, end: 0, blended: 100 * (i + 1) } })) };
    });
    const p = await openPage({ mode: 'desktop', backend, viewport: { width: 1280, height: 900 } });
    const { page } = p;
    await recordPane(page);
    await page.evaluate(() => {
      window.__batchDone = 0;
      const core = window.__MAROLIN__.core;
      const invoke = core.invoke.bind(core);
      core.invoke = async (name, args) => {
        try {
          return await invoke(name, args);
        } finally {
          if (name === 'api' && args.path === '/api/eval/breakdown/batch') setTimeout(() => __batchDone++, 0);
        }
      };
    });
    await page.click('#tabPositie');
    await until(() => backend.openStreams().length === 1, 'the analysis');
    assert.equal(backend.callsTo('eval_channel')[0].args.lines, 8);
    const stream = () => backend.openStreams()[0];
    stream().send(evalMessage(12, [
      { cp: 30, pv: ['e4', 'e5'], end_fen: 'A' },
      { cp: 20, pv: ['d4'] }, // no end: all aspects 0
      { cp: 10, pv: ['c4'], end_fen: 'C' },
    ]));
    await page.waitForSelector('#panePositie .pos-matrix');
    assert.deepEqual(batches[0], ['A', 'C']);
    assert.deepEqual(await matrix(page), [
      ['zet', 'eval', 'materiaal'],
      ['e4', '+0.30', '+1.00'],
      ['d4', '+0.20', ''],
      ['c4', '+0.10', '*+2.00'],
    ]);
    // An answer held back while the board moves on is never drawn.
    let release;
    hold = { promise: new Promise((r) => (release = r)) };
    stream().send(evalMessage(14, [{ cp: 40, pv: ['Nf3'], end_fen: 'N' }]));
    await until(() => batches.length === 2, 'the held batch');
    await page.evaluate(() => homeGame.addMove({ san: 'e4', fen: 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1' }));
    assert.equal(await paneText(page), 'Engine rekent varianten…');
    hold = null;
    release();
    await page.waitForFunction(() => __batchDone === 2);
    assert.equal(await paneText(page), 'Engine rekent varianten…');
    assert.ok(!(await page.evaluate(() => __paneDrawings)).some((d) => d.startsWith('Nf3')), 'the held answer was drawn');
    // The new position's analysis; a failed batch says so.
    await until(() => backend.openStreams().length === 1 && backend.openStreams()[0].fen.includes(' b '), 'the analysis after the move');
    stream().send(evalMessage(9, [{ cp: -20, pv: ['e5'], end_fen: 'kapot' }]));
    await page.waitForFunction(() => $('panePositie').textContent.includes('Fout bij evalueren.'));
    // An update without any end position waits for the next.
    stream().send(evalMessage(10, [{ cp: -20, pv: ['e5'] }]));
    await page.waitForFunction(() => $('panePositie').textContent.includes('Engine rekent varianten…'));
    assert.equal(batches.length, 3);
    await p.assertClean();
    await p.close();
  });
});
