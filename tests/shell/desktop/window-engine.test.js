// The real desktop window under Xvfb with Debian's Stockfish: a channel
// that streams analysis, a user's own move and the engine's line, an engine
// start that fails, and a game against the engine stopped.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { HOME, startWindow } = require('./window');

let driver;

before(async () => {
  ({ driver } = await startWindow());
});

after(async () => {
  if (driver) await driver.stop();
});

describe('the desktop window with an engine', () => {
  test('a channel streams analysis messages in order until stop_eval', async () => {
    const answer = await driver.evalAsync(`
      const core = window.__MAROLIN__.core;
      await core.invoke('api', { method: 'POST', path: '/api/engines/select', body: { name: 'Stockfish' } });
      const messages = [];
      let enough;
      const reached = new Promise((r) => (enough = r));
      const channel = new core.Channel();
      channel.onmessage = (m) => { messages.push(m); if (messages.length === 5) enough(); };
      const stream = core.invoke('eval_channel', { fen: 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1', lines: 2, channel });
      await reached;
      await core.invoke('stop_eval', {});
      const ended = await stream;
      return { ended, messages: messages.slice(0, 5) };
    `);
    assert.equal(answer.error, undefined, JSON.stringify(answer));
    const { ended, messages } = answer.value;
    assert.equal(ended, null);
    const depths = messages.map((m) => m.depth);
    assert.deepEqual(depths, [...depths].sort((a, b) => a - b), 'messages arrive in order');
    for (const m of messages) {
      assert.ok(Array.isArray(m.lines) && m.lines.length >= 1, JSON.stringify(m));
      assert.equal(typeof m.lines[0].pv[0], 'string', JSON.stringify(m));
      assert.ok(typeof m.lines[0].cp === 'number' || typeof m.lines[0].mate === 'number', JSON.stringify(m));
    }
  });

  test('a user opens a stored game, plays a move of their own and sees the engine line', async () => {
    await driver.evalAsync(
      "return await window.__MAROLIN__.core.invoke('api', { method: 'POST', path: '/api/engines/select', body: { name: 'Stockfish' } });",
    );
    // At 1400 px the game list stands beside the notation.
    const id = await driver.waitFor(
      "(Array.from(document.querySelectorAll('#gamesList .glist-row')).find((r) => /^Wit – Zwart/.test(r.textContent)) || {}).dataset?.id",
      'the row of Wit – Zwart',
    );
    await driver.click(await driver.find(`#gamesList .glist-row[data-id="${id}"]`));
    await driver.waitFor('homeGame.stored() !== null && /Qh5|Dh5/.test(document.body.textContent)', 'the game on the board');

    // Back to the start, then 1. d4 instead of the game's 1. e4.
    await driver.click(await driver.find('#hBegin'));
    await driver.waitFor("homeGame.current().ply === 0", 'the start position');
    await driver.click(await driver.find('#homeBoard [data-sq="d2"]'));
    await driver.click(await driver.find('#homeBoard [data-sq="d4"]'));
    await driver.waitFor(
      "homeGame.current().san === 'd4' && !!document.querySelector('#homeBoard [data-sq=\"d4\"] img') && !document.querySelector('#homeBoard [data-sq=\"d2\"] img')",
      'the move on the board',
    );

    await driver.click(await driver.find('#btnAnalyse'));
    const line = await driver.waitFor(
      "/diepte \\d+/.test(document.getElementById('engineEval').textContent) && document.getElementById('enginePv').textContent.trim() !== '' && document.getElementById('engineEval').textContent",
      'the engine line',
    );
    assert.match(line, /^\S+ diepte \d+/);
    await driver.screenshot('smoke-game-move-engine');
    await driver.click(await driver.find('#btnAnalyse'));
    await driver.waitFor("document.getElementById('engineEval').textContent === ''", 'the analysis switched off');
  });

  test('an engine that does not answer its start is reported beside the engine choice', async () => {
    const script = path.join(HOME, 'stil-engine');
    // Reads every command and answers none, its output left open (a program
    // that closes its output has ended, and is reported so at once).
    fs.writeFileSync(script, '#!/bin/sh\nwhile read -r line; do :; done\n', { mode: 0o755 });
    const choose = (name) => `
      const sel = document.querySelector('#engineOverlay #engineSel');
      sel.value = ${JSON.stringify(name)};
      sel.dispatchEvent(new Event('change'));`;
    const added = await driver.evalAsync(
      `await window.__MAROLIN__.core.invoke('api', { method: 'POST', path: '/api/engines/add', body: { name: 'Stil', path: arguments[0] } });
       await homePlay.loadEngines();
       showOverlay('engineOverlay');` + choose('Stil'),
      script,
    );
    assert.equal(added.error, undefined, JSON.stringify(added));
    // The program gives the start 10 s.
    const reason = await driver.waitFor(
      "!document.getElementById('engineSelMsg').hidden && document.getElementById('engineSelMsg').textContent",
      'the reason beside the engine choice',
    );
    assert.equal(reason, 'kon engine niet starten: engine reageert niet');
    await driver.screenshot('engine-choice-failed');
    await driver.evalAsync(choose('Stockfish'));
    await driver.waitFor("document.getElementById('engineSelMsg').hidden", 'the reason gone with a choice that starts');
    await driver.evalAsync("hideOverlay('engineOverlay');");
  });

  // ■ ends a game against the engine: the header says it was played.
  test('a game against the engine stopped with ■ no longer reads as running', async () => {
    await driver.execute("callView('home', 'playFrom', 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1');");
    await driver.waitFor("homePlay.state().playing && document.getElementById('homeHeader').textContent.startsWith('Potje tegen engine — jij speelt zwart')", 'the game');
    await driver.click(await driver.find('#btnPlay'));
    await driver.waitFor('!homePlay.state().playing', 'the game stopped');
    assert.match(await driver.execute("return document.getElementById('homeHeader').textContent;"), /^Potje tegen engine gestopt — jij speelde zwart \(niveau \d\)\.$/);
    await driver.screenshot('desktop-play-stopped');
    await driver.click(await driver.find('#hReset'));
  });
});
