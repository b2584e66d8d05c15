// The end of the desktop program: closing its window ends it and every
// engine it started; a database that cannot be opened is reported in a
// dialog whose answer, or a stop signal, ends it; SIGTERM, SIGINT and
// SIGHUP close it as closing the window does. The last two start the
// program themselves, once the window of the first has gone.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { BUSY_ROOM_MS, PATIENCE_MS, until } = require('./driver');
const { HOME, PROGRAM, x, brevantWindows, recoveryRequired, startWindow } = require('./window');

let driver;

before(async () => {
  ({ driver } = await startWindow());
});

after(async () => {
  if (driver) await driver.stop();
});

describe('the end of the desktop program', () => {
  // The engine works for seven searches and then no longer reads its input,
  // so it never sees "quit" or the end of its input: the program ends it
  // all the same (SIGTERM after 1 s, SIGKILL after 2 s), and a little over
  // two seconds after the close nothing of it is left, counted from the
  // close with room for a busy machine.
  test('closing the window ends the program and every engine, also one that stopped reading', async () => {
    const pid = driver.programPid();
    assert.ok(pid, 'the program runs');
    const script = path.join(HOME, 'doof-engine');
    const pidFile = path.join(HOME, 'doof-engine.pid');
    const searchesFile = path.join(HOME, 'doof-engine.searches');
    fs.writeFileSync(
      script,
      `#!/bin/sh
echo $$ > '${pidFile}'
n=0
while read -r line; do
  case "$line" in
    uci) echo 'id name doof'; echo uciok ;;
    isready) echo readyok ;;
    go*) n=$((n + 1)); echo $n > '${searchesFile}'
         [ $n -gt 7 ] && exec sleep 100000
         echo 'info depth 1 score cp 1 pv e2e4'; echo 'bestmove e2e4' ;;
    quit) exit 0 ;;
  esac
done
`,
      { mode: 0o755 },
    );
    const started = await driver.evalAsync(
      `const core = window.__MAROLIN__.core;
       const api = (path, body) => core.invoke('api', { method: 'POST', path, body });
       await api('/api/engines/add', { name: 'Doof', path: arguments[0] });
       await api('/api/engines/select', { name: 'Doof' });
       const fen = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
       for (let i = 0; i < 7; i++) await api('/api/engine_move', { fen, level: 1 });
       api('/api/engine_move', { fen, level: 1 }).catch(() => {});  // the search it never ends`,
      script,
    );
    assert.equal(started.error, undefined, JSON.stringify(started));
    await until(() => fs.existsSync(searchesFile) && fs.readFileSync(searchesFile, 'utf8').trim() === '8', 'the eighth search');
    const engine = fs.readFileSync(pidFile, 'utf8').trim();
    assert.ok(fs.existsSync('/proc/' + engine), 'the engine runs');
    await driver.close();
    const closed = Date.now();
    await until(() => !fs.existsSync('/proc/' + pid), 'the program to end');
    const left = 2000 + BUSY_ROOM_MS - (Date.now() - closed);
    await until(() => !fs.existsSync('/proc/' + engine), 'the engine to end, within ' + (2000 + BUSY_ROOM_MS) / 1000 + ' s of the close', Math.max(0, left));
  });

  // The dialog holds the program until it is answered: by its OK, or by a
  // stop signal, which ends the program as the answer does.
  test('a database that cannot be opened is reported in a dialog; its answer or a stop signal ends the program with 1', async () => {
    const bad = path.join(HOME, 'not-a-database.zelk');
    fs.writeFileSync(bad, 'this is no store file\n'.repeat(512));
    // The dialog's title as the window manager shows it (_NET_WM_NAME, in
    // UTF-8): a program started without a locale cannot give it as WM_NAME,
    // which is all that xdotool's search reads.
    const errorDialogs = () =>
      [...x('xwininfo', '-root', '-tree').matchAll(/^\s*(0x[0-9a-f]+) "Marolin — fout bij openen":/gm)]
        .map((m) => String(parseInt(m[1], 16)))
        .filter((id) => {
          try {
            return /Map State: IsViewable/.test(x('xwininfo', '-id', id));
          } catch {
            return false; // gone meanwhile
          }
        });
    const answers = [
      { how: 'OK (Return)', answer: (child, dialog) => x('xdotool', 'windowfocus', '--sync', dialog, 'key', 'Return') },
      ...['SIGTERM', 'SIGINT', 'SIGHUP'].map((sig) => ({ how: sig, answer: (child) => child.kill(sig) })),
    ];
    for (const c of answers) {
      let stderr = '';
      const child = spawn(PROGRAM, ['--db', bad], { stdio: ['ignore', 'ignore', 'pipe'] });
      child.stderr.on('data', (d) => (stderr += d));
      const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
      let ended = 'not answered';
      try {
        const dialog = await until(() => errorDialogs()[0], c.how + ': the error dialog');
        c.answer(child, dialog);
        const hang = 'still running ' + PATIENCE_MS / 1000 + ' s after the answer';
        let timer;
        ended = await Promise.race([exited, new Promise((r) => (timer = setTimeout(r, PATIENCE_MS, hang)))]);
        clearTimeout(timer);
      } finally {
        // A program left running would hold the next tests' starts.
        if (typeof ended === 'string') child.kill('SIGKILL');
      }
      assert.deepEqual(ended, { code: 1, signal: null }, c.how + ': ' + stderr);
      assert.match(stderr, /^marolin: database open mislukt: .+\n/m, c.how);
      await until(() => errorDialogs().length === 0, c.how + ': the dialog gone');
    }
  });

  // What a desktop session sends at logout (SIGTERM), ^C in the terminal
  // that started it (SIGINT) and that terminal closing (SIGHUP).
  test('SIGTERM, SIGINT and SIGHUP close the program as closing its window does', async () => {
    for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      const db = path.join(HOME, 'signal-' + sig.toLowerCase() + '.zelk');
      const puzzles = db.replace(/\.zelk$/, '-puzzles.zelk');
      let stderr = '';
      const child = spawn(PROGRAM, ['--db', db], { stdio: ['ignore', 'ignore', 'pipe'] });
      child.stderr.on('data', (d) => (stderr += d));
      let running = true;
      const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal }))).finally(() => (running = false));
      try {
        await until(() => brevantWindows().length === 1, sig + ': the window');
        await until(() => recoveryRequired(db) === 'yes' && recoveryRequired(puzzles) === 'yes', sig + ': both databases open');
      } finally {
        // Not up as it should be: it must not hold the next tests' starts.
        if (running) child.kill(sig);
      }
      assert.deepEqual(await exited, { code: 0, signal: null }, sig + ': ' + stderr);
      assert.deepEqual([recoveryRequired(db), recoveryRequired(puzzles)], ['no', 'no'], sig + ': closed cleanly');
      await until(() => brevantWindows().length === 0, sig + ': the window gone');
    }
  });
});
