// The page's internals for tests and benchmarks. The page's script is ES
// modules, so its names are not globals; its entry module fills one hook
// object, window.__marolinPage, with every name the modules export (read
// live). `reachPageInternals(page)` makes a Playwright page run the
// functions it evaluates with that object in scope, so a test body goes on
// writing `homeGame.current()` as if the name were global. Only the
// evaluated functions see the hook: the page's own modules still fail on a
// name they do not import.

const HOOK = 'window.__marolinPage';

// `fn` wrapped so that it runs with the hook's names in scope (in a sloppy
// function: `with` is what gives a name lookup an object's properties).
// Playwright compiles the text it gets from String(fn), so the wrapper is a
// function whose text is the wrapped source.
function withHook(fn) {
  if (typeof fn !== 'function') return fn;
  const source =
    'function (...args) { with (' + HOOK + ' || {}) { return (' + String(fn) + ').apply(this, args); } }';
  const wrapped = function () {};
  wrapped.toString = () => source;
  return wrapped;
}

function reachPageInternals(page) {
  for (const name of ['evaluate', 'evaluateHandle', 'waitForFunction']) {
    const original = page[name].bind(page);
    page[name] = (fn, ...rest) => original(withHook(fn), ...rest);
  }
  return page;
}

module.exports = { reachPageInternals, withHook };
