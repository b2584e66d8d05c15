// Closing the real window whatever runs (close-engine.test.js takes the
// cases where an engine thinks, close-jobs.test.js those where a job runs,
// so that the two run side by side): the window manager's close (a
// WM_DELETE_WINDOW message, which Xvfb has no manager to send, so the test
// sends it as a manager does) and SIGTERM, SIGINT and SIGHUP, each while the
// live analysis (⚡, real Stockfish) thinks, while the engine thinks about
// its move in a game against it, and while each kind of job runs. After
// each: the program has ended with exit code 0, no engine process it
// started is left, and both of its database files read "recovery required:
// no" (marolin-tool store-header). Every wait is for an event: the engine's
// first line on the page, a job's first progress, a request reaching the
// test's web server, the program's exit.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { Driver, until } = require('./driver');

const HOME = process.env.MAROLIN_TEST_HOME;
const PROGRAM = process.env.MAROLIN_PROGRAM;
const TOOL = process.env.MAROLIN_TOOL;

const UTF8 = { ...process.env, LC_ALL: 'C.UTF-8' };
function x(program, ...args) {
  return execFileSync(program, args, { encoding: 'utf8', env: UTF8, maxBuffer: 64 << 20 });
}

const FOLDER = path.join(HOME, 'close');
// The program runs under a wrapper that writes its exit code here: it is
// WebKitWebDriver's child, not ours, and only its parent learns its code.
const EXIT_FILE = path.join(FOLDER, 'exit-code');
const WRAPPER = path.join(FOLDER, 'marolin-exit-code');

// Games for the imports: many more than a close lets an import get through,
// so that every import is cut off midway. The reclassification and the scan
// run over a database holding them.
const GAMES = 300000;
// Pasted text crosses the page's bridge as one message: fewer games, still
// more than two batches.
const TEXT_GAMES = 120000;
const GAME = '[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. Bg5 Be7 *\n\n';
const BATCH = 50000; // games per write transaction of an import
const PUZZLES = 300000;
// A knight given for nothing (11. Ng5 hxg5): a candidate for the scan.
const OFFER =
  '[White "Offer"]\n[Black "Taker"]\n[WhiteElo "2200"]\n[BlackElo "2250"]\n\n' +
  '1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 4. c3 Nf6 5. d3 d6 6. O-O O-O 7. Re1 a6 8. a4 h6 9. h3 Re8 ' +
  '10. Nbd2 Be6 11. Ng5 hxg5 12. a5 Qd7 13. b3 Rad8 *\n\n';

let driver;
let web; // the test's web server: the database download and an address import
let asked = []; // the paths of the requests it holds
let template; // a database file holding GAMES games

function recoveryRequired(file) {
  return x(TOOL, 'store-header', file).match(/recovery required: (yes|no)/)[1];
}

function storedGames(file) {
  return JSON.parse(x(TOOL, 'db-stats', file)).games;
}

// What a program that did not end was doing: whether it still runs, its
// window, and where each of its threads waits.
function endState(pid) {
  const lines = [];
  try {
    lines.push('windows named Brevant: ' + x('xdotool', 'search', '--name', '^Brevant$').trim().split('\n').join(', '));
  } catch {
    lines.push('no window named Brevant');
  }
  let threads;
  try {
    threads = fs.readdirSync('/proc/' + pid + '/task');
  } catch {
    return lines.concat('the program (' + pid + ') no longer runs').join('\n');
  }
  lines.push('the program (' + pid + ') still runs; its threads:');
  for (const t of threads) {
    const read = (f) => {
      try {
        return fs.readFileSync('/proc/' + pid + '/task/' + t + '/' + f, 'utf8').trim();
      } catch {
        return '?';
      }
    };
    const stack = read('stack').split('\n').slice(0, 3).join(' < ');
    lines.push('  ' + t + ' ' + read('comm') + ': ' + read('wchan') + (stack === '?' ? '' : ' [' + stack + ']'));
  }
  return lines.join('\n');
}

// How a process left behind stands: running, ending (a signal pending) or
// a zombie waiting for its new parent.
function engineState(engine) {
  try {
    const status = fs.readFileSync('/proc/' + engine + '/status', 'utf8');
    return ' (' + status.split('\n').filter((l) => /^(State|PPid|SigPnd|ShdPnd):/.test(l)).join('; ') + ')';
  } catch {
    return ' (gone since)';
  }
}

// The engine processes the program runs now.
function engineProcesses(pid) {
  try {
    return x('pgrep', '-P', String(pid), '-x', 'stockfish').split('\n').filter(Boolean);
  } catch {
    return []; // pgrep exits 1 when it finds none
  }
}

function call(name, args) {
  return driver.evalAsync('return await window.__MAROLIN__.core.invoke(arguments[0], arguments[1]);', name, args);
}

async function api(method, apiPath, body = null) {
  const answer = await call('api', { method, path: apiPath, body });
  assert.equal(answer.error, undefined, method + ' ' + apiPath + ': ' + JSON.stringify(answer));
  return answer.value;
}

// Waits until a job's progress shows it at work (its first progress), and
// fails when it ended first: its close would show nothing.
async function atWork(progressPath, what) {
  const p = await until(async () => {
    const p = await api('GET', progressPath);
    return (p.done || (p.running && p.parsed > 0)) && p;
  }, what + ' at work');
  assert.ok(!p.done, what + ' ended before the close: ' + JSON.stringify(p));
}

async function finished(progressPath, what) {
  return until(async () => {
    const p = await api('GET', progressPath);
    return p.done && !p.running && p;
  }, what + ' to end');
}

// What runs when the close comes. `start` sets it going and returns once it
// is at work; `check` looks at the database file afterwards.
const WORK = [
  {
    what: 'the live analysis thinking',
    engine: true,
    async start() {
      await api('POST', '/api/engines/select', { name: 'Stockfish' });
      await driver.click(await driver.find('#btnAnalyse'));
      await driver.waitFor("/diepte \\d+/.test(document.getElementById('engineEval').textContent)", "the engine's first line");
    },
  },
  {
    what: 'the engine thinking about its move in a game against it',
    engine: true,
    async start() {
      await api('POST', '/api/engines/select', { name: 'Stockfish' });
      await driver.click(await driver.find('#btnPlay'));
      await driver.click(await driver.find('#playBlack'));
      await driver.click(await driver.find('#playFromBegin'));
      await driver.execute("const l = document.getElementById('playLevel'); l.value = '8'; l.dispatchEvent(new Event('change'));");
      await driver.click(await driver.find('#playNew'));
      await driver.waitFor('homePlay.state().playing && homePlay.state().thinking', 'the engine thinking about its first move');
    },
  },
  {
    what: 'a sacrifice evaluation',
    engine: true,
    async start(pid) {
      assert.equal((await call('import_pgn', { pgn: OFFER, create: false })).error, undefined);
      await finished('/api/import/progress', 'the import of the game');
      await api('POST', '/api/sacrifices/scan');
      const scan = await finished('/api/sacrifices/scan/progress', 'the scan');
      assert.ok(scan.result.found > 0, JSON.stringify(scan));
      const before = engineProcesses(pid);
      await api('POST', '/api/sacrifices/eval?engine=/usr/games/stockfish&depth=60');
      await until(() => engineProcesses(pid).some((e) => !before.includes(e)), "the evaluation's own engine");
    },
  },
  {
    what: 'a PGN file import',
    async start() {
      const answer = await call('import_file', { path: path.join(FOLDER, 'games.pgn'), create: false, book: false });
      assert.equal(answer.error, undefined, JSON.stringify(answer));
      await atWork('/api/import/progress', 'the import');
    },
    // Cut off midway, it kept the batches it had written, whole.
    check(db) {
      const games = storedGames(db);
      assert.ok(games < GAMES && games % BATCH === 0, games + ' games stored');
    },
  },
  {
    what: 'a PGN text import',
    async start() {
      const answer = await driver.evalAsync(
        "return await window.__MAROLIN__.core.invoke('import_pgn', { pgn: arguments[0].repeat(arguments[1]), create: false });",
        GAME,
        TEXT_GAMES,
      );
      assert.equal(answer.error, undefined, JSON.stringify(answer));
      await atWork('/api/import/progress', 'the import');
    },
    check(db) {
      const games = storedGames(db);
      assert.ok(games < TEXT_GAMES && games % BATCH === 0, games + ' games stored');
    },
  },
  {
    what: 'a PGN import from a web address',
    async start() {
      await api('POST', '/api/import/url', { url: web.base + '/games.pgn' });
      await until(() => asked.includes('/games.pgn'), 'the request for the games');
    },
  },
  {
    what: 'a puzzle import',
    async start() {
      const answer = await call('import_puzzles_file', { path: path.join(FOLDER, 'puzzles.csv') });
      assert.equal(answer.error, undefined, JSON.stringify(answer));
      await atWork('/api/import-puzzles/progress', 'the puzzle import');
    },
  },
  {
    what: 'an opening reclassification',
    full: true,
    async start() {
      await api('POST', '/api/openings/reclassify');
      await atWork('/api/openings/reclassify/progress', 'the reclassification');
    },
  },
  {
    what: 'a sacrifice scan',
    full: true,
    async start() {
      await api('POST', '/api/sacrifices/scan');
      await atWork('/api/sacrifices/scan/progress', 'the scan');
    },
  },
  {
    what: 'a database download',
    async start() {
      await api('POST', '/api/sync/download', { artifact: 'games' });
      await until(() => asked.includes('/download/games.zelk.zst'), 'the request for the database file');
    },
  },
];

// How the program is told to close.
const CLOSES = [
  {
    how: "the window manager's close",
    close() {
      const window = x('xdotool', 'search', '--onlyvisible', '--name', '^Brevant$').split('\n').filter(Boolean);
      assert.equal(window.length, 1, 'one window: ' + window);
      // What a window manager sends for the close button. A manager stays
      // connected; this sender waits for the X server's answer to a later
      // request before it goes, as the server drops the requests it has not
      // read yet from a client that has hung up (a busy server reads late,
      // and the close was lost).
      x(
        '/usr/bin/python3',
        '-c',
        `import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
message = protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'),
                                       data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))
w.send_event(message, event_mask=X.NoEventMask)
d.sync()`,
        window[0],
      );
    },
  },
  ...['SIGTERM', 'SIGINT', 'SIGHUP'].map((sig) => ({ how: sig, close: (pid) => process.kill(pid, sig) })),
];

// Registers the cases of the works `which` picks out of WORK, with the
// set-up they share.
function closeTests(which) {
  before(async () => {
    try {
      x('/usr/bin/python3', '-c', 'import Xlib');
    } catch {
      assert.fail("missing python3-xlib, which sends the window manager's close: run scripts/install-deps.sh");
    }
    fs.mkdirSync(FOLDER, { recursive: true });
    fs.writeFileSync(path.join(FOLDER, 'games.pgn'), GAME.repeat(GAMES));
    let csv = 'PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags\n';
    for (let i = 0; i < PUZZLES; i++) {
      csv += 'p' + i + ',r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 3 3,g8f6 h5f7,' + (1000 + (i % 1000)) +
        ',75,95,5210,mate mateIn1 oneMove opening,https://lichess.org/yyznGmXs/black#5,Kings_Pawn_Game\n';
    }
    fs.writeFileSync(path.join(FOLDER, 'puzzles.csv'), csv);
    template = path.join(FOLDER, 'template.zelk');
    x(TOOL, 'import', '--quiet', template, path.join(FOLDER, 'games.pgn'));
    assert.equal(storedGames(template), GAMES);

    // Answers the manifest; holds every other request until the test ends.
    const held = [];
    const server = http.createServer((req, res) => {
      if (req.url === '/download/manifest.json') {
        res.end(JSON.stringify({
          schema_version: 1,
          created: '2024-05-01T10:00:00Z',
          artifacts: { games: { file: 'games.zelk.zst', sha256: '0'.repeat(64) } },
        }));
        return;
      }
      asked.push(req.url);
      held.push(res);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    web = { server, held, base: 'http://127.0.0.1:' + server.address().port };
    // The program's environment comes from WebKitWebDriver's, which is ours.
    process.env.MAROLIN_SYNC_URL = web.base + '/download';
    fs.writeFileSync(WRAPPER, `#!/bin/sh\n'${PROGRAM}' "$@"\necho $? > '${EXIT_FILE}'\n`, { mode: 0o755 });
    driver = await Driver.start();
  });

  after(async () => {
    if (driver) await driver.stop();
    if (web) {
      for (const res of web.held) res.destroy();
      await new Promise((r) => web.server.close(r));
    }
  });

  describe('closing the program', () => {
    for (const work of WORK.filter(which)) {
      test('with ' + work.what + ': every close ends it, ends the engines and closes the databases cleanly', async () => {
        for (const close of CLOSES) {
          const what = work.what + ', ' + close.how;
          const db = path.join(FOLDER, 'case.zelk');
          const puzzles = path.join(FOLDER, 'case-puzzles.zelk');
          for (const f of [db, puzzles, EXIT_FILE]) fs.rmSync(f, { force: true });
          if (work.full) fs.copyFileSync(template, db);
          asked = [];
          await driver.openBinary(WRAPPER, ['--db', db]);
          let ended = false;
          try {
            const pid = await until(() => driver.programPid(), what + ': the program');
            await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", what + ': the page');
            await work.start(pid);
            const engines = engineProcesses(pid);
            close.close(pid);
            const code = await until(() => fs.existsSync(EXIT_FILE) && fs.readFileSync(EXIT_FILE, 'utf8').trim(), what + ': the program to end')
              .catch((e) => {
                e.message += '\n' + endState(pid);
                throw e;
              });
            ended = true;
            assert.equal(code, '0', what + ': exit code');
            for (const engine of engines) assert.ok(!fs.existsSync('/proc/' + engine), what + ': engine ' + engine + ' is left' + engineState(engine));
            assert.deepEqual([recoveryRequired(db), recoveryRequired(puzzles)], ['no', 'no'], what + ': closed cleanly');
            if (work.check) work.check(db);
          } finally {
            if (!ended) {
              // A case that failed early must not leave its program to hold the next.
              // Its wrapper then writes the code of the kill (137): the
              // next case must not take that for its own.
              let left = '';
              try {
                left = driver.programPid();
                if (left) process.kill(Number(left), 'SIGKILL');
              } catch {}
              if (left) await until(() => fs.existsSync(EXIT_FILE), what + ': the killed program to end');
            }
            await driver.close();
          }
        }
      });
    }
  });
}

module.exports = { closeTests };
