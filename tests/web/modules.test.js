// The page's script is ES modules that import what they read and form no
// import cycle: the check over web/js, and the same check shown to catch
// each fault on small modules of its own.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { checkModules } = require('./helpers/module-graph');

const JS = path.resolve(__dirname, '../../web/js');

test("web/js: every module imports what it reads, the imports form no cycle and all are reached from main.js", () => {
  const sources = {};
  for (const file of fs.readdirSync(JS).filter((f) => f.endsWith('.js'))) sources[file] = fs.readFileSync(path.join(JS, file), 'utf8');
  assert.ok(Object.keys(sources).length > 30, 'the modules are there');
  assert.deepEqual(checkModules(sources, 'main.js'), []);
});

const BASE = {
  'main.js': "import { a } from './a.js';\nimport './b.js';\na();\n",
  'a.js': 'export function a() {\n  return 1;\n}\nexport const shared = 2;\n',
  'b.js': "import { shared } from './a.js';\nexport const b = shared + 1;\n",
};

test('the check reports each fault and nothing else', () => {
  const cases = [
    { what: 'modules that keep the rules', change: {}, problems: [] },
    {
      what: 'a read without an import',
      change: { 'b.js': "export const b = shared + 1;\n" },
      problems: ['b.js:1: reads shared of a.js without importing it'],
    },
    {
      what: 'a call inside a function, without an import',
      change: { 'b.js': "export function b() {\n  return `x${a()}`;\n}\n" },
      problems: ['b.js:2: reads a of a.js without importing it'],
    },
    {
      what: 'a cycle of two',
      change: { 'a.js': "import { b } from './b.js';\nexport function a() {\n  return b;\n}\nexport const shared = 2;\n" },
      problems: ['import cycle: a.js -> b.js -> a.js'],
    },
    {
      what: 'a cycle of three',
      change: {
        'a.js': "import { c } from './c.js';\nexport function a() {\n  return c;\n}\nexport const shared = 2;\n",
        'c.js': "import { b } from './b.js';\nexport const c = () => b;\n",
      },
      problems: ['import cycle: a.js -> c.js -> b.js -> a.js'],
    },
    {
      what: 'an import of a name the module does not export',
      change: { 'b.js': "import { shared, hidden } from './a.js';\nexport const b = shared + hidden;\n" },
      problems: ['b.js:1: imports hidden, which a.js does not export'],
    },
    {
      what: 'an import of a missing module',
      change: { 'b.js': "import { x } from './gone.js';\nexport const b = x;\n" },
      problems: ["b.js:1: imports ./gone.js, which is not a module of the page"],
    },
    {
      what: 'an assignment to an imported name',
      change: { 'b.js': "import { shared } from './a.js';\nexport function b() {\n  shared = 3;\n}\n" },
      problems: ['b.js:3: assigns the imported shared'],
    },
    {
      what: 'the same name imported from two modules under two others, and read without an import',
      change: {
        'main.js': "import { mount as mountA } from './a.js';\nimport { mount as mountB } from './b.js';\nmountA();\nmountB();\nmount();\n",
        'a.js': 'export function mount() {\n  return 1;\n}\n',
        'b.js': 'export function mount() {\n  return 2;\n}\n',
      },
      problems: ['main.js:5: reads mount of a.js without importing it'],
    },
    {
      what: 'a view that does its work as it loads, beside a view that only declares and a module that is no view',
      change: {
        'main.js':
          "import { mount as mountA } from './a.js';\nimport { mount as mountB } from './b.js';\nimport { c } from './c.js';\n" +
          'mountA();\nmountB();\nc();\n',
        'a.js':
          "const FORMAT = new Intl.NumberFormat('nl-NL');\nconst show = (n) => FORMAT.format(n);\nexport let record;\n" +
          'function build() {\n  return { show };\n}\nexport function mount() {\n  record = build();\n}\n',
        'b.js': "export let b;\nb = (() => 1)();\ndocument.addEventListener('click', () => {});\nexport function mount() {}\n",
        'c.js': "document.addEventListener('click', () => {});\nexport const c = () => 1;\n",
      },
      problems: ['b.js:2: calls what it builds as it loads, not in its mount', 'b.js:3: calls addEventListener as it loads, not in its mount'],
    },
    {
      what: 'a module no import reaches',
      change: { 'c.js': 'export const c = 1;\n' },
      problems: ['c.js: not reached from main.js'],
    },
    {
      what: 'the same names as keys, properties, locals, parameters, strings and comments',
      change: {
        'b.js':
          "// shared\nexport function b(shared) {\n  const o = { a: 1, shared };\n  const a = o.a + window.shared;\n" +
          "  return [a, 'shared', `a ${o.a}`, /shared/.test('a'), { a() { return 1; } }];\n}\n",
      },
      problems: [],
    },
  ];
  for (const c of cases) assert.deepEqual(checkModules({ ...BASE, ...c.change }, 'main.js'), c.problems, c.what);
});
