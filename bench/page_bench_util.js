// What the page benchmarks share: the program core serving the staged page
// on a database of their own, its end, and the summary line of a series of
// times.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function startProgram(build, db) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-bench-'));
  const tool = process.env.MAROLIN_TOOL || path.join(build, 'tools/marolin-tool/marolin-tool');
  const child = spawn(tool, ['serve', '--data', data, '--db', db, '--page', path.join(build, 'web')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error('serve ended with ' + code)));
  });
  return { child, data, url };
}

// Ends the program and removes its data folder.
async function stopProgram(program) {
  const { child } = program;
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((resolve) => child.on('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  }
  fs.rmSync(program.data, { recursive: true, force: true });
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  const mean = v.reduce((s, x) => s + x, 0) / v.length;
  return `n=${v.length} mean=${mean.toFixed(1)} p50=${at(0.5).toFixed(1)} p90=${at(0.9).toFixed(1)} max=${v[v.length - 1].toFixed(1)} ms`;
}

module.exports = { startProgram, stopProgram, stats };
