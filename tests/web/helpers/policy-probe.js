// What a page's content-security policy lets through, probed from inside
// the page: an inline script, an inline event handler, a <base> that would
// re-base the page's addresses and a form posted to another site, as markup
// that got into the page would bring them. Runs in the page (Chromium
// through Playwright, the desktop window through WebDriver), so it uses
// nothing from outside itself; resolves once all four have been refused
// (or never, when one is let through and a test's time-out ends the wait).
async function policyProbe() {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  const seen = (n) =>
    new Promise((resolve) => {
      const look = () => (violations.length >= n ? resolve() : requestAnimationFrame(look));
      look();
    });
  const script = document.createElement('script');
  script.textContent = 'window.__inline = 1;';
  document.body.append(script);
  const div = document.createElement('div');
  div.setAttribute('onclick', 'window.__inlineHandler = 1;');
  div.setAttribute('style', 'color: rgb(1, 2, 3)');
  document.body.append(div);
  div.click();
  await seen(2);
  const base = document.createElement('base');
  base.href = 'https://example.org/';
  document.head.append(base);
  await seen(3);
  const form = document.createElement('form');
  form.action = 'https://example.org/collect';
  form.method = 'post';
  document.body.append(form);
  form.submit();
  await seen(4);
  return {
    inline: window.__inline === undefined ? null : window.__inline,
    handler: window.__inlineHandler === undefined ? null : window.__inlineHandler,
    color: getComputedStyle(div).color,
    baseURI: document.baseURI,
    pageScript: typeof window.showPage,
    violations: violations.sort(),
  };
}

module.exports = { policyProbe };
