// Engine analysis on the page: the score text, the live-evaluation stream in
// both settings, the quick probe, and Home's analysis box with its coloured
// target dots, the choice of the engine that analyses, and an engine that
// floods the page with lines.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until, HANG_MS } = require('./helpers/page');
const { Backend, Failure, evalMessage } = require('./helpers/backend');
const { writeEngine } = require('./helpers/engines');

after(closeBrowser);

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const AFTER_E4 = 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1';
const MATED_BLACK = 'rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3';

describe('scores', () => {
  let p;
  before(async () => (p = await openPage()));
  after(() => p.close());

  it('writes scores from White\'s side, a mate of 0 for the side that is mated', async () => {
    const cases = [
      [{ cp: 35 }, START_FEN_TEXT(), '+0.35'],
      [{ cp: 0 }, null, '+0.00'],
      [{ cp: -120 }, null, '-1.20'],
      [{ cp: -1 }, null, '-0.01'],
      [{ mate: 3 }, null, '#3'],
      [{ mate: -2 }, null, '#-2'],
      [{ mate: 0 }, MATED_BLACK, '#-0'], // White to move and mated
      [{ mate: 0 }, '7k/6Q1/6K1/8/8/8/8/8 b - - 0 1', '#0'], // Black to move and mated
      [{ cp: null, mate: null }, null, '–'],
      [null, null, '–'],
    ];
    for (const [line, fen, expected] of cases) {
      assert.equal(await p.page.evaluate(([l, f]) => scoreText(l, f), [line, fen]), expected, JSON.stringify(line));
    }
  });

  it('colours a target from the mover\'s side: red at -2.50 and worse, green at +2.50 and better', async () => {
    const r = await p.page.evaluate(() => [
      dotColor(250, false), dotColor(-250, false), dotColor(0, false), dotColor(125, false), dotColor(125, true),
      dotColor(lineValue({ mate: 4 }, ''), true), dotColor(lineValue({ mate: -1 }, ''), true),
      // The mover mated the other side: the probed position has the mated side to move.
      dotColor(lineValue({ mate: 0 }, '7k/6Q1/6K1/8/8/8/8/8 b - - 0 1'), false),
      dotColor(lineValue({ mate: 0 }, 'rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3'), true),
      lineValue({}, ''), lineValue(null, ''),
    ]);
    assert.deepEqual(r, [
      'hsl(120,80%,50%)', 'hsl(0,80%,50%)', 'hsl(60,80%,50%)', 'hsl(90,80%,50%)', 'hsl(30,80%,50%)',
      'hsl(0,80%,50%)', 'hsl(120,80%,50%)', 'hsl(120,80%,50%)', 'hsl(120,80%,50%)', null, null,
    ]);
  });
});

// Home's analysis starts once the chosen engine runs: wait until the
// program has answered its start.
const engineChosen = (page) => until(() => page.evaluate(() => !engineSelection.busy()), 'the engine started');

function START_FEN_TEXT() {
  return 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
}

// A live-evaluation widget in the page; window.__updates and __errors record it.
async function makeLive(page, lines) {
  await page.evaluate((l) => {
    window.__fen = START_FEN;
    window.__updates = [];
    window.__errors = 0;
    window.__leaves = [];
    window.__live = createLiveEval({
      getFen: () => __fen,
      getLines: l === undefined ? undefined : () => l,
      evalInspector: { noteEngineLeaf: (f) => __leaves.push(f) },
      onUpdate: (m, fen) => __updates.push([m.depth, fen]),
      onError: () => __errors++,
    });
  }, lines);
}

describe('live evaluation in the desktop window', () => {
  it('starts 150 ms after the last restart, on the last position, and stops its old stream once', async () => {
    const backend = new Backend();
    const p = await openPage({ mode: 'desktop', backend, clock: true });
    const { page } = p;
    await makeLive(page, '3');
    await page.evaluate(() => __live.setOn(true));
    await page.clock.runFor(100);
    for (const fen of ['a', 'b', 'c']) {
      await page.evaluate((f) => ((window.__fen = f), __live.restart()), fen);
      await page.clock.runFor(60);
    }
    assert.equal(backend.callsTo('eval_channel').length, 0);
    await page.clock.runFor(90);
    await until(() => backend.callsTo('eval_channel').length === 1, 'the analysis');
    const call = backend.callsTo('eval_channel')[0].args;
    assert.deepEqual([call.fen, call.lines, typeof call.channel], ['c', 3, 'object']);
    assert.equal(backend.callsTo('stop_eval').length, 0, 'nothing to stop before the first stream');

    const [stream] = backend.openStreams();
    stream.send(evalMessage(5, [{ cp: 20, end_fen: 'leaf-5' }]));
    stream.send(evalMessage(6, []));
    await page.waitForFunction(() => __updates.length === 2);
    assert.deepEqual(await page.evaluate(() => [__updates, __leaves]), [[[5, 'c'], [6, 'c']], ['leaf-5', 'c']]);

    await page.evaluate(() => (__live.restart(), __live.stop(), __live.stop()));
    await until(() => backend.callsTo('stop_eval').length === 1, 'stop_eval');
    await page.clock.runFor(500);
    assert.equal(backend.callsTo('eval_channel').length, 1, 'stop cancels the pending start');
    assert.equal(backend.callsTo('stop_eval').length, 1, 'a stream is stopped once');
    assert.equal(await page.evaluate(() => __live.isOn()), true, 'stop keeps the flag');
    await page.evaluate(() => __live.setOn(false));
    await page.clock.runFor(500);
    assert.equal(backend.callsTo('eval_channel').length, 1);
    await p.close();
  });

  it('sends a line count that does not parse as 1, and reports a refused analysis', async () => {
    const backend = new Backend();
    backend.onEval = (s) => s.fail('geen engine actief');
    const p = await openPage({ mode: 'desktop', backend, clock: true });
    const { page } = p;
    await makeLive(page, 'veel');
    await page.evaluate(() => __live.setOn(true));
    await page.clock.runFor(150);
    await page.waitForFunction(() => __errors === 1);
    assert.equal(backend.callsTo('eval_channel')[0].args.lines, 1);
    await page.evaluate(() => __live.stop());
    await page.clock.runFor(10);
    assert.equal(backend.callsTo('stop_eval').length, 0, 'a failed stream has nothing left to stop');
    await p.close();
  });
});

describe('live evaluation in a browser', () => {
  it('reads the event stream, skips unreadable messages, and reports a broken stream once', async () => {
    const backend = new Backend();
    const p = await openPage({ mode: 'browser', backend, clock: true });
    const { page } = p;
    await makeLive(page, '3');
    await page.evaluate(() => ((window.__fen = 'r1b/8 w - - 0 1'), __live.setOn(true)));
    await page.clock.runFor(150);
    await until(() => backend.openStreams().length === 1, 'the event stream');
    const call = backend.callsTo('GET /api/eval')[0];
    assert.deepEqual([call.fen, call.lines], ['r1b/8 w - - 0 1', '3']);
    const [stream] = backend.openStreams();
    stream.send(evalMessage(7, [{ cp: 1 }]));
    stream.send('{niet json');
    stream.send(evalMessage(8, [{ cp: 2 }]));
    await page.waitForFunction(() => __updates.length === 2);
    assert.deepEqual(await page.evaluate(() => __updates.map((u) => u[0])), [7, 8]);
    stream.fail();
    await page.waitForFunction(() => __errors === 1);
    await page.clock.runFor(5000);
    assert.equal(backend.streams.length, 1, 'no reconnect');
    assert.equal(await page.evaluate(() => __errors), 1);
    await p.assertClean();
    await p.close();
  });
});

describe('quick probe', () => {
  it('finishes at the minimum depth, at the time limit or at an error, closing its stream once', async () => {
    const backend = new Backend();
    const p = await openPage({ mode: 'desktop', backend, clock: true });
    const { page } = p;
    const probe = (limit, depth) => page.evaluate(([l, d]) => ((window.__probe = null), quickProbe('fen', l, d).then((m) => (window.__probe = m ? m.depth : 'none'))), [limit, depth]);
    const result = async () => (await page.waitForFunction(() => window.__probe)).jsonValue();

    backend.onEval = (s) => (s.send(evalMessage(3, [{ cp: 5 }])), s.send(evalMessage(12, [{ cp: 9 }])), s.send(evalMessage(13, [{ cp: 9 }])));
    probe(350, 12);
    assert.equal(await result(), 12);
    await until(() => backend.callsTo('stop_eval').length === 1, 'the probe closed');

    backend.onEval = (s) => s.send(evalMessage(4, [{ cp: 5 }]));
    probe(80, 12);
    await until(() => backend.streams.length === 2 && backend.streams[1].messages.length === 1, 'the second probe');
    await page.clock.runFor(79);
    assert.equal(await page.evaluate(() => window.__probe), null);
    await page.clock.runFor(1);
    assert.equal(await result(), 4, 'the latest message at the time limit');

    backend.onEval = () => {};
    probe(80, 1);
    await until(() => backend.streams.length === 3, 'the third probe');
    await page.clock.runFor(80);
    assert.equal(await result(), 'none');

    backend.onEval = (s) => s.fail('geen engine actief');
    probe(80, 1);
    assert.equal(await result(), 'none');
    await page.clock.runFor(200);
    assert.equal(backend.callsTo('stop_eval').length, 3, 'every probe but the failed one stopped its stream');
    await p.close();
  });
});

describe('Home analysis', () => {
  async function homeWithEngine(mode = 'desktop') {
    const backend = new Backend().route('POST', '/api/engines/select', () => ({ ok: true }));
    const p = await openPage({ mode, backend, clock: true, windowsAgent: true });
    await p.page.evaluate(() => {
      // The engine settings as the dialog holds them once the list is in.
      engineSettings.fill(['Stockfish 15'], 'Stockfish 15');
      engineSettings.setLines('3');
    });
    return p;
  }

  it('switches on with its box, shows every update and switches off again', async () => {
    const p = await homeWithEngine();
    const { page, backend } = p;
    await page.click('#btnAnalyse');
    assert.deepEqual(
      await page.evaluate(() => [btnAnalyse.classList.contains('on'), evalBar.hidden, engineEval.textContent, enginePv.textContent]),
      [true, false, 'verbinden…', ''],
    );
    await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the engine selected');
    assert.deepEqual(backend.callsTo('POST /api/engines/select')[0].body, { name: 'Stockfish 15' });
    await engineChosen(page);
    await page.clock.runFor(150);
    await until(() => backend.openStreams().length === 1, 'the analysis');
    assert.deepEqual([backend.streams[0].fen, backend.streams[0].lines], [START_FEN_TEXT(), 3]);

    backend.streams[0].send(evalMessage(18, [{ cp: 35, pv: ['e4', 'e5', 'Nf3', 'Nc6'] }, { mate: -2, pv: ['f3', HOSTILE] }, { cp: null, pv: [] }], 1234567));
    await page.locator('#engineEval', { hasText: 'diepte 18' }).waitFor();
    assert.equal(await page.locator('#engineEval').textContent(), '+0.35 diepte 18 · 1235k nps');
    assert.equal(await page.locator('#engineEval b').textContent(), '+0.35');
    const rows = await page.$$eval('#enginePv .pv-row', (rs) => rs.map((r) => [r.children[0].textContent, r.children[1].textContent]));
    assert.deepEqual(rows, [['+0.35', 'e4 e5 Nf3 Nc6'], ['#-2', 'f3 ' + HOSTILE], ['–', '']]);
    assert.equal(await page.locator('#enginePv img').count(), 0);
    assert.equal(await page.locator('#addEvalBtn').textContent(), '⚡ +0.35 d18 — opslaan');
    assert.equal(await page.evaluate(() => homeBoardView.latestAnalysis().depth), 18);
    await p.shot('home-analysis');

    backend.streams[0].send(evalMessage(19, [], 0));
    await page.locator('#engineEval', { hasText: /^$/ }).waitFor({ state: 'attached' });
    assert.equal(await page.locator('#engineEval').textContent(), '');

    await page.click('#btnAnalyse');
    assert.deepEqual(
      await page.evaluate(() => [btnAnalyse.classList.contains('on'), evalBar.hidden, engineEval.textContent, enginePv.textContent]),
      [false, true, '', ''],
    );
    await until(() => backend.callsTo('stop_eval').length === 1, 'the stream stopped');
    await page.clock.runFor(1000);
    assert.equal(backend.streams.length, 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await p.assertClean();
    await p.close();
  });

  it('shows a mate of 0 in the position that was analysed', async () => {
    const p = await homeWithEngine();
    const { page, backend } = p;
    await page.evaluate((fen) => homeBoardView.setHooks({ getFen: () => fen }), MATED_BLACK);
    await page.click('#btnAnalyse');
    await engineChosen(page);
    await page.clock.runFor(150);
    await until(() => backend.openStreams().length === 1, 'the analysis');
    backend.streams[0].send(evalMessage(0, [{ mate: 0 }]));
    await page.locator('#engineEval', { hasText: 'diepte 0' }).waitFor();
    assert.equal(await page.locator('#engineEval b').textContent(), '#-0');
    await p.close();
  });

  it('tells when there is no engine', async () => {
    const p = await homeWithEngine('browser');
    const { page, backend } = p;
    backend.onEval = (s) => s.fail('geen engine actief');
    await page.evaluate(() => homeBoardView.setHooks({ onAnalysisError: () => (window.__positieNote = true) }));
    await page.click('#btnAnalyse');
    await engineChosen(page);
    await page.clock.runFor(150);
    await page.locator('#engineEval', { hasText: 'Geen engine' }).waitFor();
    assert.equal(await page.locator('#engineEval').textContent(), 'Geen engine — stel in via ⚙ Engine');
    assert.equal(await page.evaluate(() => window.__positieNote), true);
    await p.close();
  });

  it('tells why an engine stopped its analysis, in place of the lines it gave, in both settings', async () => {
    for (const mode of ['desktop', 'browser']) {
      const p = await homeWithEngine(mode);
      const { page, backend } = p;
      await page.click('#btnAnalyse');
      await engineChosen(page);
      await page.clock.runFor(150);
      await until(() => backend.openStreams().length === 1, mode + ': the analysis');
      backend.streams[0].send(evalMessage(12, [{ cp: 35, pv: ['e4', 'e5'] }]));
      await page.locator('#engineEval', { hasText: 'diepte 12' }).waitFor();
      backend.streams[0].fail('engine is afgesloten');
      await page.locator('#engineEval', { hasText: 'engine is afgesloten' }).waitFor();
      assert.deepEqual(await page.evaluate(() => [engineEval.textContent, enginePv.textContent]), ['engine is afgesloten', ''], mode);
      await p.close();
    }
  });

  it('asks 8 lines for the position pane, 1 with a piece selected, and follows quick steps with one analysis', async () => {
    const p = await homeWithEngine();
    const { page, backend } = p;
    await page.evaluate(() => {
      window.__hook = { positie: true, selection: false, fen: 'f0' };
      homeBoardView.setHooks({ getFen: () => __hook.fen, isPositieVisible: () => __hook.positie, hasSelection: () => __hook.selection });
    });
    await page.click('#btnAnalyse');
    await engineChosen(page);
    await page.clock.runFor(150);
    await until(() => backend.streams.length === 1, 'the first analysis');
    await page.evaluate(() => ((__hook.positie = false), (__hook.selection = true), homeBoardView.restartAnalysis()));
    await page.clock.runFor(150);
    await until(() => backend.streams.length === 2, 'the second analysis');
    // Stepping faster than 150 ms a move: one analysis, where the stepping stops.
    await page.evaluate(() => (__hook.selection = false));
    for (let i = 1; i <= 6; i++) {
      await page.evaluate((n) => ((__hook.fen = 'f' + n), homeBoardView.positionChanged()), i);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(50);
    await until(() => backend.streams.length === 3, 'the third analysis');
    await page.clock.runFor(1000);
    assert.deepEqual(backend.streams.map((s) => [s.fen, s.lines]), [['f0', 8], ['f0', 1], ['f6', 3]]);
    await p.close();
  });

  it('colours the targets of a selected piece by two rounds of probes, then resumes the analysis', async () => {
    const p = await homeWithEngine();
    const { page, backend } = p;
    const FEN = '7k/1P6/8/8/8/8/8/K7 w - - 0 1';
    const toA8 = '1Q5k/8/8/8/8/8/8/K7 b - - 0 1';
    const toB8 = 'Q6k/8/8/8/8/8/8/K7 b - - 0 1';
    // First round: a8 +3.00 (green), b8 mate 0 with Black to move (White mated: green).
    // Second round: a8 -3.00 (red), b8 -1.25 from White's side (orange-red).
    backend.onEval = (s) => {
      const round = backend.streams.filter((x) => x.fen === s.fen).length;
      if (s.fen === toA8) s.send(evalMessage(round === 1 ? 1 : 12, [{ cp: round === 1 ? 300 : -300 }]));
      if (s.fen === toB8) s.send(round === 1 ? evalMessage(1, [{ mate: 0 }]) : evalMessage(12, [{ cp: -125 }]));
    };
    await page.evaluate((fen) => {
      homeBoardView.setHooks({ getFen: () => fen, hasSelection: () => true });
      homeBoardView.board.setFromFen(fen);
    }, FEN);
    await page.click('#btnAnalyse');
    await engineChosen(page);
    await page.clock.runFor(150);
    await until(() => backend.streams.length === 1, 'the live analysis');
    const moves = ['q', 'r', 'b', 'n'].flatMap((pc) => [
      { to: 'b8', uci: 'b7b8' + pc, san: 'b8=' + pc, fen: toA8 },
      { to: 'a8', uci: 'b7a8' + pc, san: 'bxa8=' + pc, fen: toB8 },
    ]);
    await page.evaluate((ms) => homeBoardView.selectionChanged(ms, false), moves);
    await until(() => backend.streams.length === 5, 'four probes');
    await page.waitForFunction(() => homeBoardView.board.squares.a8.style.getPropertyValue('--dot-color') === 'hsl(30,80%,50%)');
    assert.deepEqual(backend.streams.slice(1).map((s) => s.fen), [toA8, toB8, toA8, toB8], 'one probe per target and round');
    assert.equal(await page.evaluate(() => homeBoardView.board.squares.b8.style.getPropertyValue('--dot-color')), 'hsl(0,80%,50%)');
    await page.clock.runFor(150);
    await until(() => backend.streams.length === 6, 'the analysis resumed');
    assert.deepEqual([backend.streams[5].fen, backend.streams[5].lines], [FEN, 1]);

    // A position change while probing: the colouring stops and colours nothing.
    backend.onEval = () => {};
    await page.evaluate((ms) => homeBoardView.selectionChanged(ms, false), moves);
    await until(() => backend.streams.length === 7, 'a probe');
    assert.equal(await page.evaluate(() => homeBoardView.board.squares.a8.style.getPropertyValue('--dot-color')), '', 'a selection clears the colours');
    await page.evaluate(() => homeBoardView.positionChanged());
    await page.clock.runFor(400);
    await until(() => backend.streams.length === 8, 'the analysis after the change');
    await page.clock.runFor(2000);
    assert.deepEqual(backend.streams.slice(6).map((s) => s.fen), [toA8, FEN]);
    assert.equal(await page.evaluate(() => homeBoardView.board.squares.b8.style.getPropertyValue('--dot-color')), '');
    await p.close();
  });
});

describe('the engine choice', () => {
  // The program's engine list with two engines; every start waits until the
  // test answers it, the way an engine that is slow to start keeps it.
  async function withHeldStarts() {
    const held = [];
    const backend = new Backend()
      .route('GET', '/api/engines', () => ({
        engines: [{ name: 'Traag', path: '/x/traag', options: [] }, { name: 'Snel', path: '/x/snel', options: [] }],
        active: null,
        detected: [],
      }))
      .route('POST', '/api/engines/select', (body) => new Promise((resolve, reject) => held.push({ name: body.name, resolve, reject })));
    const p = await openPage({ mode: 'desktop', backend });
    await until(() => held.length === 1, 'the start of the engine chosen at load');
    return { p, backend, held };
  }
  const selects = (backend) => backend.callsTo('POST /api/engines/select').map((c) => c.body.name);
  const choose = (page, name) =>
    page.evaluate((n) => {
      const sel = document.querySelector('#engineOverlay #engineSel');
      sel.value = n;
      sel.dispatchEvent(new Event('change'));
    }, name);
  const box = (page) => page.evaluate(() => [$('engineEval').textContent, $('enginePv').textContent]);
  const rowMessage = (page) => page.evaluate(() => [$('engineSelMsg').hidden, $('engineSelMsg').textContent]);

  it('waits for a start under way instead of sending another, and shows why a start failed where it was asked', async () => {
    const { p, backend, held } = await withHeldStarts();
    const { page } = p;
    assert.deepEqual(selects(backend), ['Traag']);

    // The analysis button joins the start under way; so does switching it off and on again.
    await page.click('#btnAnalyse');
    assert.deepEqual(await box(page), ['verbinden…', '']);
    await page.click('#btnAnalyse');
    await page.click('#btnAnalyse');
    // The selector waits for it before it sends its own.
    await choose(page, 'Snel');
    assert.deepEqual(selects(backend), ['Traag']);
    assert.equal(backend.callsTo('eval_channel').length, 0, 'no analysis before the engine runs');

    held[0].reject(new Failure('kon engine niet starten: engine reageert niet'));
    await until(() => held.length === 2, 'the next start, once the first has answered');
    assert.deepEqual(selects(backend), ['Traag', 'Snel']);
    assert.deepEqual(await box(page), ['kon engine niet starten: engine reageert niet', '']);
    assert.equal(backend.callsTo('eval_channel').length, 0);

    // The new choice runs: the analysis starts on it.
    held[1].resolve({ ok: true });
    await until(() => backend.openStreams().length === 1, 'the analysis on the new engine');
    assert.deepEqual(await rowMessage(page), [true, '']);

    // A failed choice in the engine settings shows beside the choice and in the box.
    await page.click('#btnEngine');
    await choose(page, 'Traag');
    await until(() => held.length === 3, 'the start of the engine chosen again');
    held[2].reject(new Failure('kon engine niet starten: engine reageert niet'));
    await until(async () => !(await rowMessage(page))[0], 'the reason beside the choice');
    assert.deepEqual(await rowMessage(page), [false, 'kon engine niet starten: engine reageert niet']);
    assert.deepEqual(await box(page), ['kon engine niet starten: engine reageert niet', '']);
    await until(() => backend.openStreams().length === 0, 'the analysis stopped');
    await p.shot('engine-choice-failed');
    assert.deepEqual(selects(backend), ['Traag', 'Snel', 'Traag']);
    await p.assertClean();
    await p.close();
  });
});

describe('an engine that never answers', () => {
  it('ends its start with the program\'s reason in the analysis box, while the engine list answers meanwhile', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-stil-'));
    const engine = path.join(dir, 'stil');
    // Reads every command and answers none, its output left open (a program
    // that closes its output has ended, and is reported so at once).
    fs.writeFileSync(engine, '#!/bin/sh\nwhile read -r line; do :; done\n', { mode: 0o755 });
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Stil', path: engine }] } });
    const { page, backend } = p;
    await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the start of the engine chosen at load');
    await page.click('#btnAnalyse');
    assert.equal(await page.textContent('#engineEval'), 'verbinden…');
    const list = await page.evaluate(() => apiGet('/api/engines'));
    assert.deepEqual([list.engines.map((e) => e.name), list.active], [['Stil'], null]);
    assert.equal(await page.textContent('#engineEval'), 'verbinden…', 'the list answered while the start waited');
    // The program gives up after its limit of 10 s.
    await page.locator('#engineEval', { hasText: 'kon engine niet starten: engine reageert niet' }).waitFor();
    assert.equal(backend.callsTo('POST /api/engines/select').length, 1, 'one start, none queued behind it');
    assert.equal(backend.callsTo('GET /api/eval').length, 0, 'no analysis without an engine');
    await p.shot('engine-never-answers');
    await p.assertClean();
    await p.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe('an engine that dies during an analysis', () => {
  it('ends the analysis with the program\'s reason in the box, and the next position starts the engine afresh', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-sterfelijk-'));
    const engine = path.join(dir, 'sterfelijk');
    const died = path.join(dir, 'gestorven');
    // Dies in its first search; a process started after that one searches.
    fs.writeFileSync(
      engine,
      `#!/bin/sh
while read -r line; do
  case "$line" in
    uci) echo 'id name sterfelijk'; echo uciok ;;
    isready) echo readyok ;;
    go*) if [ ! -e '${died}' ]; then touch '${died}'; echo 'info depth 5 score cp 20 pv e2e4'; exit 1; fi
         echo 'info depth 7 score cp 31 pv e7e5' ;;
    stop) echo 'bestmove e7e5' ;;
  esac
done
`,
      { mode: 0o755 },
    );
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Sterfelijk', path: engine }] } });
    const { page, backend } = p;
    await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the start of the engine chosen at load');
    await page.click('#btnAnalyse');
    await page.locator('#engineEval', { hasText: 'engine is afgesloten' }).waitFor();
    assert.equal(await page.textContent('#enginePv'), '');
    await p.shot('engine-died');

    await page.click('#homeBoard [data-sq="e2"]');
    await page.click('#homeBoard [data-sq="e4"]');
    await page.locator('#engineEval', { hasText: 'diepte 7' }).waitFor();
    assert.match(await page.textContent('#enginePv'), /e5/);
    await p.assertClean();
    await p.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe('an engine that floods', () => {
  it('keeps the page answering clicks all through the flood, and shows the engine\'s last line', async () => {
    // "info" lines as fast as the pipe takes them for 10 s, then one last
    // line of its own and silence, until the analysis is stopped.
    const { dir, engine } = writeEngine('vloed', {
      fake: 'fen *\nflood_for 10000 depth 20 score cp -{i} nps 1000 pv e2e4 e7e5\ninfo depth 20 score cp 4242 nps 1000 pv d2d4 d7d5\n',
    });
    const p = await openPage({ mode: 'program', program: { engines: [{ name: 'Vloed', path: engine }] } });
    const { page, backend } = p;
    await until(() => backend.callsTo('POST /api/engines/select').length === 1, 'the start of the engine chosen at load');
    await engineChosen(page);
    // How long a click waits for the page, measured in the page from the
    // time stamps of its press and its click: the press is sent on its
    // own (the pointer is on the button already), so a page that is busy
    // makes it wait from the moment it came in.
    await page.evaluate(() => {
      window.__waited = [];
      let pressed = 0;
      $('hFlip').addEventListener('mousedown', (e) => (pressed = performance.now() - e.timeStamp));
      $('hFlip').addEventListener('click', (e) => __waited.push(Math.max(pressed, performance.now() - e.timeStamp)));
    });
    await page.click('#btnAnalyse');
    await page.locator('#engineEval', { hasText: 'diepte 20' }).waitFor();

    // Clicks one after the other while the engine floods, until its last
    // line is shown.
    const flip = await page.locator('#hFlip').boundingBox();
    await page.mouse.move(flip.x + flip.width / 2, flip.y + flip.height / 2);
    const lastShown = () => page.evaluate(() => $('engineEval').textContent.startsWith('+42.42'));
    const deadline = Date.now() + HANG_MS;
    let clicks = 0;
    do {
      assert.ok(Date.now() < deadline, 'timed out waiting for the engine\'s last line');
      await page.mouse.down();
      await page.mouse.up();
      clicks++;
      await page.waitForFunction((n) => __waited.length === n, clicks);
    } while (!(await lastShown()));
    const slowest = Math.round(Math.max(...(await page.evaluate(() => __waited))));
    assert.ok(slowest <= 200, `every click answered within 200 ms: the slowest of ${clicks} waited ${slowest} ms`);
    assert.equal(await page.textContent('#engineEval'), '+42.42 diepte 20 · 1k nps');
    assert.equal(await page.textContent('#enginePv .pv-row .pv'), 'd4 d5');
    await p.shot('engine-flood');
    await p.assertClean();
    await p.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
