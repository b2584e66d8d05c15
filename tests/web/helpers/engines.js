// Engines for the page tests to set: a program made to misbehave, in a
// folder of its own (the caller removes it).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// An engine in a new folder under the system's temporary one: `fake`, a
// script for the fake UCI engine that CTest names in FAKE_UCI, or `script`,
// a shell script run as the engine itself. Answers the folder and the
// engine's path.
function writeEngine(name, { fake, script }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-' + name + '-'));
  const engine = path.join(dir, name);
  if (fake !== undefined) {
    const fakeUci = process.env.FAKE_UCI;
    assert.ok(fakeUci && fs.existsSync(fakeUci), 'FAKE_UCI names the fake engine (set by CTest)');
    fs.writeFileSync(path.join(dir, 'script'), fake);
    fs.writeFileSync(engine, `#!/bin/sh\nexec '${fakeUci}' '${path.join(dir, 'script')}'\n`, { mode: 0o755 });
  } else {
    fs.writeFileSync(engine, script, { mode: 0o755 });
  }
  return { dir, engine };
}

// An engine that is set but broken, and what the program says of it: one
// that cannot be started at all, one that starts and dies at every search.
const BROKEN_ENGINES = [
  { what: 'cannot be started', script: '#!/bin/sh\nexit 0\n', text: 'kon engine niet starten: engine is afgesloten' },
  { what: 'dies at every search', fake: 'fen *\nexit 1\n', text: 'engine is afgesloten' },
];

module.exports = { writeEngine, BROKEN_ENGINES };
