// A small W3C WebDriver client for the real window: starts WebKitGTK's
// WebKitWebDriver on a free loopback port and drives the desktop program
// (started by the driver with --automation, the only way automation is
// allowed) over plain HTTP. Every wait is for a condition, bounded only
// against a hang (PATIENCE_MS, minutes), and names what it waited for;
// nothing sleeps for a fixed time.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// A WebDriver script is a function body: it runs inside a `with` over the
// page's test hook, so its names resolve there before the globals.
function withHook(script) {
  return 'with (window.__marolinPage || {}) {\n' + script + '\n}';
}

const DRIVER = process.env.MAROLIN_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const PROGRAM = process.env.MAROLIN_PROGRAM;
const ARTIFACTS = process.env.MAROLIN_DESKTOP_ARTIFACTS || path.join(process.cwd(), 'screenshots');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// How long a wait for something that does happen may take before it counts
// as a hang: long enough for a machine as busy as a shared CI runner.
const PATIENCE_MS = 5 * 60 * 1000;
// A script in the page (an async one waits for page states, engine lines,
// imports) may run this long before WebDriver gives it up; a request to
// WebKitWebDriver is given up a minute later still, so that WebDriver's
// own error, which says what timed out, comes first.
const SCRIPT_PATIENCE_MS = 10 * 60 * 1000;
const REQUEST_PATIENCE_MS = SCRIPT_PATIENCE_MS + 60 * 1000;
// Where the program promises a time (an engine ended two seconds after the
// window closed), a test counts from the event that starts the program's
// clock and allows this much beyond the promise for a busy machine.
const BUSY_ROOM_MS = 30 * 1000;

assert.ok(PROGRAM, 'MAROLIN_PROGRAM must name the built desktop program');
assert.ok(process.env.DISPLAY, 'no DISPLAY: run under xvfb-run (see run_desktop_tests.sh)');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits until `fn` returns a truthy value; fails naming `what` once `ms`
// have passed without it (by default only a hang).
async function until(fn, what, ms = PATIENCE_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    let value;
    try {
      value = await fn();
    } catch {
      value = undefined;
    }
    if (value) return value;
    if (Date.now() > deadline) assert.fail('timed out after ' + Math.round(ms / 1000) + ' s waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

class Driver {
  static async start() {
    const port = await freePort();
    const child = spawn(DRIVER, ['--port=' + port, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => (log += d));
    const driver = new Driver(child, 'http://127.0.0.1:' + port, () => log);
    await until(async () => (await fetch(driver.base + '/status', { signal: AbortSignal.timeout(PATIENCE_MS) })).ok, 'WebKitWebDriver to listen');
    return driver;
  }

  constructor(child, base, log) {
    this.child = child;
    this.base = base;
    this.log = log;
    this.session = null;
  }

  async request(method, url, body, timeoutMs = REQUEST_PATIENCE_MS) {
    const res = await fetch(this.base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A program that does not allow automation makes the session hang.
      signal: AbortSignal.timeout(timeoutMs),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(method + ' ' + url + ': ' + JSON.stringify(answer.value));
    return answer.value;
  }

  // Starts the desktop program with `args` besides --automation.
  open(args = []) {
    return this.openBinary(PROGRAM, args);
  }

  // Starts `binary` (a program with the same opt-in) with --automation and
  // `args`. Its scripts may run as long as SCRIPT_PATIENCE_MS.
  async openBinary(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    }, PATIENCE_MS);
    this.session = value.sessionId;
    await this.request('POST', this.s('/timeouts'), { script: SCRIPT_PATIENCE_MS });
    return value;
  }

  s(url) {
    return '/session/' + this.session + url;
  }

  // Scripts run with the page's test hook (window.__marolinPage: every name
  // the page's modules export) in scope, as the page tests' evaluate does.
  execute(script, ...args) {
    return this.request('POST', this.s('/execute/sync'), { script: withHook(script), args });
  }

  // `script` gets the arguments and a final callback, as WebDriver gives them.
  executeAsync(script, ...args) {
    return this.request('POST', this.s('/execute/async'), { script: withHook(script), args });
  }

  // Runs an async function body in the page and returns its value; a
  // rejection comes back as {error: text}. The body stands on lines of its
  // own, so a line comment may end it.
  evalAsync(body, ...args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async (...a) => {
         ${body}
       })(...Array.from(arguments).slice(0, -1))
         .then((value) => done({ value: value === undefined ? null : value }),
               (e) => done({ error: typeof e === 'string' ? e : 'not a text: ' + String(e && e.message) }));`,
      ...args,
    );
  }

  async waitFor(expression, what, ms = PATIENCE_MS) {
    return until(() => this.execute('return ' + expression + ';'), what, ms);
  }

  url() {
    return this.request('GET', this.s('/url'));
  }

  title() {
    return this.request('GET', this.s('/title'));
  }

  async find(css) {
    const value = await this.request('POST', this.s('/element'), { using: 'css selector', value: css });
    assert.ok(value && value[ELEMENT], 'no element ' + css + ': ' + JSON.stringify(value));
    return value[ELEMENT];
  }

  click(element) {
    return this.request('POST', this.s('/element/' + element + '/click'), {});
  }

  // A picture of the window, kept under the artifacts folder. Two animation
  // frames first, so it shows the latest drawing.
  async screenshot(name) {
    await this.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const png = Buffer.from(await this.request('GET', this.s('/screenshot')), 'base64');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, name + '.png');
    fs.writeFileSync(file, png);
    return { file, png };
  }

  async close() {
    if (this.session) {
      const session = this.session;
      this.session = null;
      await this.request('DELETE', '/session/' + session).catch(() => {});
    }
  }

  // The process id of `binary` started by this driver's session (as a
  // string), or '' while there is none. Other test files run their own
  // programs from the same build beside this one, so the process is told
  // apart by its descent from this test's WebKitWebDriver.
  programPid(binary = PROGRAM) {
    let found;
    try {
      found = execFileSync('pgrep', ['-f', '^' + binary + ' --automation'], { encoding: 'utf8' }).split('\n').filter(Boolean);
    } catch {
      return ''; // pgrep exits 1 when it finds none
    }
    const mine = found.filter((pid) => this.descends(pid));
    assert.ok(mine.length <= 1, 'one program of this session: ' + mine.join(', '));
    return mine[0] || '';
  }

  // Whether process `pid` descends from this driver's WebKitWebDriver.
  descends(pid) {
    for (let at = String(pid); at && at !== '0' && at !== '1';) {
      if (at === String(this.child.pid)) return true;
      let stat;
      try {
        stat = fs.readFileSync('/proc/' + at + '/stat', 'utf8');
      } catch {
        return false; // it ended meanwhile
      }
      // pid (comm) state ppid …; comm may hold spaces and brackets.
      at = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
    }
    return false;
  }

  // Waits until no process runs `binary` any more, whoever started it: for
  // a benchmark, which runs alone, before the next program opens the same
  // database.
  waitForNoProcess(binary, ms = PATIENCE_MS) {
    return until(() => {
      try {
        execFileSync('pgrep', ['-f', '^' + binary + ' ']);
        return false;
      } catch {
        return true; // pgrep found none
      }
    }, binary + ' to end', ms);
  }

  async stop() {
    await this.close();
    if (this.child.exitCode === null) {
      const ended = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      await ended;
    }
  }
}

module.exports = { Driver, until, ARTIFACTS, PATIENCE_MS, BUSY_ROOM_MS };
