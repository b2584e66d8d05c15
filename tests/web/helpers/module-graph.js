// A static reading of the page's ES modules (web/js), enough to hold them to
// two rules that the browser alone does not enforce early:
//  - a module reads another module's top-level name only through an import
//    (a missing one would only fail when that line runs);
//  - the imports form no cycle (a cycle makes the evaluation order depend on
//    which module happens to be loaded first).
// It also checks that every import names an existing module and a name that
// module exports, that every module is reached from the entry, and that a
// view (a module that exports `mount`) calls nothing as it loads: outside
// its functions it only declares, and its mount does the rest.
//
// The tokenizer knows the page's syntax: comments, strings, template
// literals with nested `${}`, regular expression literals. Names are
// compared by scope only roughly: a name declared anywhere inside a module
// (a parameter, a local) counts as that module's own, so a local that
// shadows another module's name is never reported.

const KEYWORDS = new Set(
  ('break case catch class const continue debugger default delete do else export extends finally for function ' +
    'if import in instanceof new return super switch this throw try typeof var void while with yield let static ' +
    'await async of null true false undefined get set from as').split(' '),
);
const VALUE_WORDS = new Set(['this', 'super', 'null', 'true', 'false', 'undefined']);
const DECLARERS = new Set(['function', 'class', 'const', 'let', 'var']);
const PUNCT =
  /^(\.\.\.|\?\.|===|!==|\*\*=|>>>=|<<=|>>=|==|!=|<=|>=|=>|&&=|\|\|=|\?\?=|\?\?|&&|\|\||\+\+|--|\*\*|[-+*/%&|^]=|<<|>>>|>>|[{}()[\];,.<>+\-*/%&|^!~?:=@#])/;

// The module's tokens: { t: 'id' | 'p' | 'str' | 'num', v, line }.
function tokenize(src, file) {
  const out = [];
  let i = 0;
  let line = 1;
  let braces = 0;
  const templates = []; // brace depth at each open `${`
  const fail = (what) => {
    throw new Error(file + ':' + line + ': ' + what);
  };
  const regexAllowed = () => {
    const last = out[out.length - 1];
    if (!last) return true;
    if (last.t === 'id') return KEYWORDS.has(last.v) && !VALUE_WORDS.has(last.v);
    if (last.t !== 'p') return false;
    return last.v !== ')' && last.v !== ']' && last.v !== '}';
  };
  const templateText = () => {
    for (;;) {
      if (i >= src.length) fail('unterminated template literal');
      const c = src[i];
      if (c === '\\') {
        i += 2;
        continue;
      }
      if (c === '\n') line++;
      if (c === '`') {
        i++;
        out.push({ t: 'str', v: '`', line });
        return;
      }
      if (c === '$' && src[i + 1] === '{') {
        i += 2;
        templates.push(braces++);
        out.push({ t: 'p', v: '(', line }); // an expression follows
        return;
      }
      i++;
    }
  };
  while (i < src.length) {
    const c = src[i];
    if (c === '\n') {
      line++;
      i++;
    } else if (/\s/.test(c)) {
      i++;
    } else if (c === '/' && src[i + 1] === '/') {
      while (i < src.length && src[i] !== '\n') i++;
    } else if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      if (end < 0) fail('unterminated comment');
      for (let k = i; k < end; k++) if (src[k] === '\n') line++;
      i = end + 2;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (src[j] !== c) {
        if (j >= src.length || src[j] === '\n') fail('unterminated string');
        j += src[j] === '\\' ? 2 : 1;
      }
      out.push({ t: 'str', v: src.slice(i + 1, j), line });
      i = j + 1;
    } else if (c === '`') {
      i++;
      templateText();
    } else if (c === '}' && templates.length && templates[templates.length - 1] === braces - 1) {
      templates.pop();
      braces--;
      i++;
      out.push({ t: 'p', v: ')', line });
      templateText();
    } else if (c === '/' && regexAllowed()) {
      let j = i + 1;
      let inClass = false;
      for (;;) {
        const d = src[j];
        if (j >= src.length || d === '\n') fail('unterminated regular expression');
        if (d === '\\') j++;
        else if (d === '[') inClass = true;
        else if (d === ']') inClass = false;
        else if (d === '/' && !inClass) break;
        j++;
      }
      j++;
      while (/[a-z]/.test(src[j] || '')) j++;
      out.push({ t: 'str', v: src.slice(i, j), line });
      i = j;
    } else {
      const rest = src.slice(i, i + 80);
      const word = /^[A-Za-z_$][\w$]*/.exec(rest);
      const number = /^(0[xob][0-9a-fA-F_]+n?|(\d[\d_]*)?\.?\d[\d_]*([eE][+-]?\d+)?n?)/.exec(rest);
      const punct = PUNCT.exec(rest);
      if (word) out.push({ t: 'id', v: word[0], line });
      else if (number && number[0]) out.push({ t: 'num', v: number[0], line });
      else if (punct) {
        if (punct[0] === '{') braces++;
        if (punct[0] === '}') braces--;
        out.push({ t: 'p', v: punct[0], line });
      } else fail('unexpected character ' + JSON.stringify(c));
      i += (word || (number && number[0] ? number : punct))[0].length;
    }
  }
  return out;
}

// `name(...) {`: a method in an object literal or a class body.
function isMethodHead(toks, k) {
  let depth = 0;
  let j = k + 1;
  for (; j < toks.length; j++) {
    if (toks[j].v === '(') depth++;
    if (toks[j].v === ')' && --depth === 0) break;
  }
  return toks[j + 1] && toks[j + 1].v === '{';
}

const WRITES = new Set(['=', '+=', '-=', '*=', '/=', '%=', '**=', '||=', '&&=', '??=', '<<=', '>>=', '>>>=', '&=', '|=', '^=']);

// What one module declares, imports, exports and reads.
function readModule(file, src) {
  const toks = tokenize(src, file);
  const topLevel = new Map(); // name -> line
  const declared = new Set(); // every name declared at any depth
  const exported = new Set();
  const imports = []; // { from, names: [{ imported, local }], line }
  const inImport = new Set(); // the tokens of the import statements, which read nothing
  let depth = 0;
  for (let k = 0; k < toks.length; k++) {
    const t = toks[k];
    if (t.t === 'p' && '{(['.includes(t.v)) depth++;
    if (t.t === 'p' && '})]'.includes(t.v)) depth--;
    if (t.t !== 'id') continue;
    if (t.v === 'import' && depth === 0 && toks[k + 1].v !== '(' && toks[k + 1].v !== '.') {
      // import './x.js';  import * as ns from './x.js';  import { a, b as c } from './x.js';
      const entry = { from: null, names: [], line: t.line };
      let j = k + 1;
      if (toks[j].v === '*') {
        declared.add(toks[j + 2].v);
        j += 3;
      } else if (toks[j].v === '{') {
        for (j++; toks[j].v !== '}'; j++) {
          if (toks[j].t !== 'id') continue;
          const imported = toks[j].v;
          let local = imported;
          if (toks[j + 1].v === 'as') {
            local = toks[j + 2].v;
            j += 2;
          }
          entry.names.push({ imported, local });
          declared.add(local);
        }
        j++;
      }
      if (toks[j].v === 'from') j++;
      entry.from = toks[j].v;
      imports.push(entry);
      for (let m = k; m <= j; m++) inImport.add(m);
      continue;
    }
    if (DECLARERS.has(t.v)) {
      const next = toks[k + 1];
      if (next && next.t === 'id' && !KEYWORDS.has(next.v)) {
        declared.add(next.v);
        if (depth === 0) {
          topLevel.set(next.v, next.line);
          const before = toks[k - 1] && toks[k - 1].v === 'async' ? toks[k - 2] : toks[k - 1];
          if (before && before.v === 'export') exported.add(next.v);
        }
      }
    }
  }
  // Parameters and destructured names count as declared: any identifier
  // directly followed by `=>`, or inside a parameter list, is a binding.
  for (let k = 0; k < toks.length; k++) {
    if (toks[k].v === '=>' && toks[k - 1].t === 'id') declared.add(toks[k - 1].v);
  }
  for (let k = 0; k < toks.length; k++) {
    const t = toks[k];
    if (t.v !== '(') continue;
    const before = toks[k - 1];
    const head = before && (before.v === 'function' || (toks[k - 2] && toks[k - 2].v === 'function') || before.v === 'catch');
    let depth2 = 0;
    let j = k;
    for (; j < toks.length; j++) {
      if ('([{'.includes(toks[j].v)) depth2++;
      if (')]}'.includes(toks[j].v) && --depth2 === 0) break;
    }
    const arrow = toks[j + 1] && toks[j + 1].v === '=>';
    const method = before && before.t === 'id' && !KEYWORDS.has(before.v) && toks[j + 1] && toks[j + 1].v === '{' && isMethodHead(toks, k - 1);
    if (!(head || arrow || method)) continue;
    for (let m = k + 1; m < j; m++) {
      const p = toks[m];
      if (p.t !== 'id' || KEYWORDS.has(p.v)) continue;
      const prev = toks[m - 1];
      const next = toks[m + 1];
      if (prev.v === '.' || prev.v === '?.') continue;
      if (next.v === ':' && (prev.v === '{' || prev.v === ',')) continue; // a key being renamed
      if ([',', '(', '{', '[', '...', ':'].includes(prev.v)) declared.add(p.v);
    }
  }
  // Destructuring declarations: const { a, b: c } = ..., const [x, y] = ...
  for (let k = 0; k < toks.length; k++) {
    if (!DECLARERS.has(toks[k].v) || !['{', '['].includes(toks[k + 1] && toks[k + 1].v)) continue;
    let depth2 = 0;
    for (let j = k + 1; j < toks.length; j++) {
      const p = toks[j];
      if ('([{'.includes(p.v)) depth2++;
      if (')]}'.includes(p.v) && --depth2 === 0) break;
      if (p.t === 'id' && toks[j + 1].v !== ':' && toks[j - 1].v !== '.' && toks[j - 1].v !== '=') declared.add(p.v);
    }
  }
  // Reads (and writes) of free names.
  const reads = new Map(); // name -> { line, write }
  for (let k = 0; k < toks.length; k++) {
    const t = toks[k];
    if (t.t !== 'id' || KEYWORDS.has(t.v) || inImport.has(k)) continue;
    const prev = toks[k - 1];
    const next = toks[k + 1];
    if (prev && (prev.v === '.' || prev.v === '?.' || prev.v === '#')) continue;
    if (prev && DECLARERS.has(prev.v)) continue;
    if (next && next.v === ':' && prev && (prev.v === '{' || prev.v === ',')) continue; // an object key
    if (next && next.v === '(' && prev && ['{', ',', '}', ';', 'async', 'get', 'set', 'static'].includes(prev.v) && isMethodHead(toks, k))
      continue;
    const write = (next && WRITES.has(next.v)) || (next && (next.v === '++' || next.v === '--')) || (prev && (prev.v === '++' || prev.v === '--'));
    if (!reads.has(t.v)) reads.set(t.v, { line: t.line, write: false });
    if (write && !reads.get(t.v).write) Object.assign(reads.get(t.v), { write: true, line: t.line });
  }
  // Calls outside any function: a call at depth 0 that is not in the body
  // of an arrow function, a function's own head, or a `new`.
  const loadCalls = []; // { name, line }
  depth = 0;
  let inArrow = false;
  const HEADS = new Set(['function', 'if', 'for', 'while', 'switch', 'catch', 'return', 'typeof', 'in', 'of']);
  for (let k = 0; k < toks.length; k++) {
    const t = toks[k];
    if (depth === 0 && (t.v === ';' || (t.t === 'id' && (DECLARERS.has(t.v) || t.v === 'export' || t.v === 'import')))) inArrow = false;
    if (depth === 0 && t.v === '=>') inArrow = true;
    if (depth === 0 && !inArrow && t.v === '(' && k > 0) {
      const prev = toks[k - 1];
      const called = (prev.t === 'id' && !HEADS.has(prev.v)) || prev.v === ')' || prev.v === ']';
      let start = k - 1; // the start of a dotted name, to see a `new` before it
      while (start >= 2 && toks[start].t === 'id' && toks[start - 1].v === '.') start -= 2;
      const declaredHere = toks[k - 2] && (toks[k - 2].v === 'function' || (toks[k - 2].v === '*' && toks[k - 3] && toks[k - 3].v === 'function'));
      if (called && !declaredHere && !(toks[start - 1] && toks[start - 1].v === 'new')) loadCalls.push({ name: prev.t === 'id' ? prev.v : 'what it builds', line: t.line });
    }
    if (t.t === 'p' && '{(['.includes(t.v)) depth++;
    if (t.t === 'p' && '})]'.includes(t.v)) depth--;
  }
  return { file, topLevel, declared, exported, imports, reads, loadCalls };
}

// `sources`: { 'name.js': text }. Answers the list of problems, each a line
// "file:line: what", empty when the modules keep the rules.
function checkModules(sources, entry) {
  const problems = [];
  const modules = {};
  for (const [file, src] of Object.entries(sources)) {
    try {
      modules[file] = readModule(file, src);
    } catch (e) {
      problems.push(e.message);
    }
  }
  const owner = new Map(); // top-level name -> module
  for (const m of Object.values(modules)) for (const name of m.topLevel.keys()) if (!owner.has(name)) owner.set(name, m.file);
  const target = (from) => (from.startsWith('./') ? from.slice(2) : null);
  const edges = {};
  for (const m of Object.values(modules)) {
    edges[m.file] = [];
    for (const imp of m.imports) {
      const to = target(imp.from);
      if (!to || !modules[to]) {
        problems.push(m.file + ':' + imp.line + ': imports ' + imp.from + ', which is not a module of the page');
        continue;
      }
      edges[m.file].push(to);
      for (const { imported } of imp.names)
        if (!modules[to].exported.has(imported))
          problems.push(m.file + ':' + imp.line + ': imports ' + imported + ', which ' + to + ' does not export');
    }
    const importedLocals = new Set(m.imports.flatMap((imp) => imp.names.map((n) => n.local)));
    for (const [name, use] of m.reads) {
      if (m.declared.has(name) && !importedLocals.has(name)) continue;
      if (importedLocals.has(name)) {
        if (use.write) problems.push(m.file + ':' + use.line + ': assigns the imported ' + name);
        continue;
      }
      const home = owner.get(name);
      if (home && home !== m.file) problems.push(m.file + ':' + use.line + ': reads ' + name + ' of ' + home + ' without importing it');
    }
  }
  for (const m of Object.values(modules))
    if (m.exported.has('mount'))
      for (const call of m.loadCalls) problems.push(m.file + ':' + call.line + ': calls ' + call.name + ' as it loads, not in its mount');
  // Cycles, by depth-first search; each reported once.
  const state = {};
  const stack = [];
  const seen = new Set();
  const visit = (file) => {
    state[file] = 'open';
    stack.push(file);
    for (const to of edges[file] || []) {
      if (state[to] === 'open') {
        const cycle = stack.slice(stack.indexOf(to)).concat(to).join(' -> ');
        if (!seen.has(cycle)) problems.push('import cycle: ' + cycle);
        seen.add(cycle);
      } else if (!state[to]) visit(to);
    }
    stack.pop();
    state[file] = 'done';
  };
  if (entry && modules[entry]) {
    visit(entry);
    for (const file of Object.keys(modules)) if (!state[file]) problems.push(file + ': not reached from ' + entry);
  }
  for (const file of Object.keys(modules)) if (!state[file]) visit(file);
  return problems;
}

module.exports = { checkModules, tokenize };
