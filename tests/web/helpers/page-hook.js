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

function wrapMethods(target, names) {
  for (const name of names) {
    const original = target[name];
    target[name] = function (fn, ...rest) {
      return original.call(this, withHook(fn), ...rest);
    };
  }
}

// Locators and element handles are shared classes: their evaluations are
// wrapped once, on their prototypes.
let prototypesWrapped = false;

function reachPageInternals(page) {
  wrapMethods(page, ['evaluate', 'evaluateHandle', 'waitForFunction']);
  for (const name of ['$eval', '$$eval']) {
    const original = page[name].bind(page);
    page[name] = (selector, fn, ...rest) => original(selector, withHook(fn), ...rest);
  }
  if (!prototypesWrapped) {
    prototypesWrapped = true;
    wrapMethods(Object.getPrototypeOf(page.locator('html')), ['evaluate', 'evaluateAll', 'evaluateHandle']);
    wrapMethods(Object.getPrototypeOf(page.mainFrame()), ['evaluate', 'evaluateHandle', 'waitForFunction']);
  }
  return page;
}

module.exports = { reachPageInternals, withHook };
