// The admin page's structure list and structure editor against the real
// program: the list grouped by family with its sources, the folder line and
// the labels of central mode, opening, validating, saving (also under a new
// id) and deleting entries in the user's folder, an own file that does not
// read, the tools panel (linked tabiyas, tabiya analysis, reverse coverage
// over a real database) and the floating position preview. Texts from the
// user's files, the folder name and the stored games hold markup that must
// stay text.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { Backend, Failure } = require('./helpers/backend');

after(closeBrowser);

// Markup that runs a handler and sets a page flag when it is ever parsed.
const HOSTILE = '<img src=x onerror="window.__pwned=1">"q\'';

// Runs `fn` with the program's environment extended by `vars` (the program
// is started inside `fn`, and inherits them).
async function withEnv(vars, fn) {
  const saved = {};
  for (const [k, v] of Object.entries(vars)) {
    saved[k] = process.env[k];
    process.env[k] = v;
  }
  try {
    return await fn();
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

// The page on the admin tab; `files` are written into the user's structures
// folder first (beside the main database unless the environment names one).
async function openAdmin({ program = {}, backend, files = {}, folder } = {}) {
  const p = await openPage({ mode: 'program', program, backend });
  p.folder = folder || path.join(p.program.data, 'chess.structures');
  fs.mkdirSync(p.folder, { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(p.folder, name), text);
  p.messages = [];
  p.page.on('dialog', (d) => {
    p.messages.push(d.message());
    d.dismiss().catch(() => {});
  });
  await p.page.click('nav button.tab[data-page="admin"]');
  await p.page.locator('#tutList .tut-row').first().waitFor();
  return p;
}

const rowText = (page, id) => page.locator(`#tutList .tut-row[data-id="${id}"]`).first().innerText();

async function openRow(p, id) {
  await p.page.locator(`#tutList .tut-row[data-id="${id}"]`).first().click();
  await p.page.locator('#tutEditView').waitFor({ state: 'visible' });
  await until(async () => (await p.page.locator('#tutEditorTitle').textContent()) === 'Structuur: ' + id, 'the editor of ' + id);
}

const resultText = (p) => p.page.locator('#tutResult').innerText();

async function answerConfirm(p, yes) {
  await p.page.locator('#confirmOverlay.show').waitFor();
  const question = await p.page.locator('#confirmText').textContent();
  await p.page.click(yes ? '#confirmYes' : '#confirmNo');
  return question;
}

const OWN_CARLSBAD = (naam) =>
  ['id = "carlsbad"', 'naam = ' + JSON.stringify(naam), 'status = "concept"', 'familie = "d5-blokkades"', '', '[pionnen.wit]', 'aanwezig = ["d4"]', 'afwezig_lijnen = ["c"]', ''].join('\n');
const BROKEN = 'id = "kapot"\nnaam = "' + HOSTILE + '\nfamilie = "x"\n';

describe('the structure list', () => {
  it('groups the built-in and own entries by family with their sources, concept marks and read errors as text', async () => {
    const p = await openAdmin({ files: { 'carlsbad.toml': OWN_CARLSBAD('Mijn Carlsbad'), 'kapot.toml': BROKEN } });
    try {
      const { page } = p;
      const answer = await page.evaluate(() => apiGet('/api/tutor/structures'));
      const rows = answer.structuren;
      assert.ok(rows.length >= 36);

      // Groups in the order of their first row, rows in the answer's order.
      const families = [];
      for (const r of rows) {
        const f = (r.familie || '').trim() || 'overig';
        if (!families.includes(f)) families.push(f);
      }
      const drawn = await page.$$eval('#tutList .tut-group', (gs) =>
        gs.map((g) => ({ name: g.querySelector('.tut-group-name').textContent, ids: [...g.querySelectorAll('.tut-row')].map((r) => r.dataset.id) })),
      );
      assert.deepEqual(drawn.map((g) => g.name), families);
      for (const g of drawn) {
        assert.deepEqual(g.ids, rows.filter((r) => ((r.familie || '').trim() || 'overig') === g.name).map((r) => r.id));
      }

      const builtIn = page.locator('#tutList .tut-row[data-id="carlsbad"]').first();
      assert.equal(await builtIn.locator('.tut-row-src').textContent(), 'centraal · overschreven door eigen versie');
      assert.equal(await builtIn.getAttribute('title'), 'Openen / bewerken');
      const own = page.locator('#tutList .tut-row[data-id="carlsbad"]').nth(1);
      assert.equal(await own.locator('.tut-row-src').textContent(), 'eigen · overschrijft centraal · ⚒ concept');
      assert.match(await own.locator('.tut-row-name').innerText(), /^Mijn Carlsbad \(carlsbad\)$/);
      assert.equal(await rowText(page, 'isolani').then((t) => /centraal$/.test(t.trim())), true);

      // The broken file: under "overig", its file name as name, the read
      // error (which quotes the file) as the tooltip, all as text.
      const broken = rows.find((r) => r.id === 'kapot');
      assert.ok(broken.fout.includes('<img'), 'the read error quotes the file: ' + broken.fout);
      assert.equal(drawn.find((g) => g.ids.includes('kapot')).name, 'overig');
      const fout = page.locator('#tutList .tut-row[data-id="kapot"] .tut-row-fout');
      assert.equal(await fout.textContent(), '⚠ leesfout');
      assert.equal(await fout.getAttribute('title'), broken.fout);
      assert.equal(await page.locator('#tutList .tut-row[data-id="kapot"] .tut-row-src').textContent(), 'eigen ⚠ leesfout');
      assert.equal(await page.locator('#tutList img').count(), 0);

      // The folder line and the save button outside central mode.
      assert.equal(
        await page.locator('#tutDirHint').textContent(),
        'Opslaan maakt een eigen .toml in ' + answer.map + ' die de centrale (meegeleverde) versie met dezelfde id overschrijft. Deel zo\'n bestand, of draai make tutor-dev om direct centraal te schrijven.',
      );
      assert.equal(await page.locator('#tutDirHint code').nth(1).textContent(), answer.map);
      assert.equal(await page.locator('#tutSaveBtn').textContent(), '💾 Opslaan als eigen structuur');
      assert.equal(await page.evaluate(() => adminPage.centralMode()), false);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.shot('admin-structure-list');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('reloads on every visit, and shows a failed load in the list', async () => {
    let fail = false;
    const backend = Backend.bare();
    const p = await openAdmin({ backend });
    try {
      const { page } = p;
      fs.writeFileSync(path.join(p.folder, 'nieuw.toml'), OWN_CARLSBAD('x').replace('"carlsbad"', '"nieuw"'));
      // Each visit also asks the tabiya list to load (it decides itself
      // whether it needs to).
      await page.evaluate(() => {
        window.__loads = [];
        const load = adminTabiyas.load;
        adminTabiyas.load = (...args) => (window.__loads.push(args), load(...args));
      });
      await page.click('nav button.tab[data-page="home"]');
      await page.click('nav button.tab[data-page="admin"]');
      await page.locator('#tutList .tut-row[data-id="nieuw"]').waitFor();
      assert.deepEqual(await page.evaluate(() => window.__loads), [[]]);

      backend.route('GET', '/api/tutor/structures', () => {
        fail = true;
        throw new Failure('schijf weg');
      });
      await page.evaluate(() => adminPage.reloadStructures());
      assert.ok(fail);
      assert.equal(await page.locator('#tutList').innerText(), 'kon structuren niet laden: schijf weg');
      assert.ok(await page.locator('#tutList .err').count());
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('names central mode with the folder as text and follows it in the editor', async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-central-'));
    const folder = path.join(root, HOSTILE.replace(/\//g, '_'));
    fs.mkdirSync(folder);
    try {
      await withEnv({ MAROLIN_STRUCTURES_DIR: folder }, async () => {
        const p = await openAdmin({ folder });
        try {
          const { page } = p;
          assert.equal(
            await page.locator('#tutDirHint').textContent(),
            'Centrale-modus (MAROLIN_STRUCTURES_DIR): Opslaan schrijft rechtstreeks in de centrale catalogus ' + folder + ' (in git) — geen eigen kopie.',
          );
          assert.equal(await page.locator('#tutDirHint code').textContent(), folder);
          assert.equal(await page.locator('#tutDirHint img').count(), 0);
          assert.equal(await page.locator('#tutSaveBtn').textContent(), '💾 Opslaan (centrale catalogus)');

          await openRow(p, 'isolani');
          assert.equal(await page.locator('#tutEditorBron').textContent(), 'centrale versie — opslaan schrijft direct in de centrale catalogus');
          assert.ok(await page.locator('#tutDeleteBtn').isHidden());
          await page.click('#tutSaveBtn');
          await until(async () => (await resultText(p)).includes('✔ Opgeslagen in de centrale catalogus ('), 'the central save');
          assert.ok(fs.existsSync(path.join(folder, 'isolani.toml')));
          assert.equal(await page.locator('#tutEditorBron').textContent(), 'centraal bestand: isolani.toml');
          assert.equal(await page.locator('#tutDeleteBtn').textContent(), '🗑 Uit centrale catalogus verwijderen');
          assert.ok(await page.locator('#tutDeleteBtn').isVisible());

          await page.click('#tutCloseBtn');
          await openRow(p, 'isolani');
          assert.equal(await page.locator('#tutEditorBron').textContent(), 'centraal bestand: isolani.toml');
          assert.equal(await page.evaluate(() => window.__pwned), undefined);
          await p.shot('admin-central-mode');
          await p.assertClean();
        } finally {
          await p.close();
        }
      });
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('the structure editor', () => {
  it('opens a built-in entry, saves it under a new id, then under another, and deletes it after asking', async () => {
    const p = await openAdmin();
    try {
      const { page, backend } = p;
      // The editor's form comes into being at its first use: until then the
      // page holds none of its element ids.
      assert.equal(await page.locator('#tutStructEdit, #tutRelated, #tutStruct').count(), 0);
      await openRow(p, 'carlsbad');
      assert.equal(await page.locator('#tutStructEdit').count(), 1);
      assert.ok(await page.locator('#tutListView').isHidden());
      assert.equal(await page.locator('#tutEditorBron').textContent(), 'centrale versie — opslaan maakt een eigen kopie die de centrale overschrijft');
      assert.ok(await page.locator('#tutDeleteBtn').isHidden());
      assert.equal(await page.locator('#tutRaw').evaluate((d) => d.open), false);
      assert.equal(await page.inputValue('#tutFormRoot input[data-path="naam"]'), 'Carlsbad-structuur');
      const builtIn = await page.evaluate(() => apiGet('/api/tutor/structures/carlsbad'));
      assert.equal(await page.inputValue('#tutToml'), builtIn.toml);
      await p.shot('admin-editor-carlsbad');

      // A new id, checked: the form's text goes out and into the raw area.
      await page.fill('#tutFormRoot input[data-path="id"]', 'mijn-carlsbad');
      await page.click('#tutValidateBtn');
      await until(async () => (await resultText(p)).includes('Geldig — opslaan kan.'), 'the report');
      const formToml = await page.evaluate(() => structureEditor.form().toml());
      assert.match(formToml, /^id = "mijn-carlsbad"$/m);
      assert.equal(backend.callsTo('POST /api/tutor/validate').at(-1).body.toml, formToml);
      assert.equal(await page.inputValue('#tutToml'), formToml);

      await page.click('#tutSaveBtn');
      await until(async () => (await resultText(p)).includes('✔ Opgeslagen als eigen structuur ('), 'the save');
      assert.deepEqual(backend.callsTo('POST /api/tutor/save').at(-1).body, { toml: formToml, vorige_id: 'carlsbad' });
      assert.equal(fs.readFileSync(path.join(p.folder, 'mijn-carlsbad.toml'), 'utf8'), formToml);
      assert.equal(await page.locator('#tutEditorTitle').textContent(), 'Structuur: mijn-carlsbad');
      assert.equal(await page.locator('#tutEditorBron').textContent(), 'eigen bestand: mijn-carlsbad.toml');
      assert.equal(await page.locator('#tutDeleteBtn').textContent(), '🗑 Eigen versie verwijderen');
      assert.ok(await page.locator('#tutDeleteBtn').isVisible());
      assert.equal(await page.locator('#tutSaveBtn').isDisabled(), false);
      await page.locator('#tutList .tut-row[data-id="mijn-carlsbad"]').waitFor({ state: 'attached' });
      assert.match(await page.locator('#tutList .tut-row[data-id="mijn-carlsbad"] .tut-row-src').textContent(), /^eigen$/);

      // Under another id: the old file goes.
      await page.fill('#tutFormRoot input[data-path="id"]', 'andere-carlsbad');
      await page.click('#tutSaveBtn');
      await until(async () => (await page.locator('#tutEditorTitle').textContent()) === 'Structuur: andere-carlsbad', 'the second save');
      assert.equal(backend.callsTo('POST /api/tutor/save').at(-1).body.vorige_id, 'mijn-carlsbad');
      assert.deepEqual(fs.readdirSync(p.folder), ['andere-carlsbad.toml']);
      await page.locator('#tutList .tut-row[data-id="mijn-carlsbad"]').waitFor({ state: 'detached' });
      await page.locator('#tutList .tut-row[data-id="andere-carlsbad"]').waitFor({ state: 'attached' });

      // Delete: "no" keeps the file and the editor, "yes" removes it and
      // returns to the list.
      await page.click('#tutDeleteBtn');
      assert.equal(await answerConfirm(p, false), 'Eigen versie van "andere-carlsbad" verwijderen?');
      assert.ok(fs.existsSync(path.join(p.folder, 'andere-carlsbad.toml')));
      assert.equal(backend.callsTo('POST /api/tutor/delete').length, 0);
      assert.ok(await page.locator('#tutEditView').isVisible());
      await page.click('#tutDeleteBtn');
      await answerConfirm(p, true);
      await page.locator('#tutListView').waitFor({ state: 'visible' });
      assert.ok(await page.locator('#tutEditView').isHidden());
      assert.deepEqual(fs.readdirSync(p.folder), []);
      await page.locator('#tutList .tut-row[data-id="andere-carlsbad"]').waitFor({ state: 'detached' });
      assert.equal(await resultText(p), '');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('opens an own file that does not read with its raw text, and fills the form once the text reads', async () => {
    const p = await openAdmin({ files: { 'kapot.toml': BROKEN } });
    try {
      const { page, backend } = p;
      await openRow(p, 'kapot');
      assert.equal(await page.inputValue('#tutToml'), BROKEN);
      assert.equal(await page.locator('#tutRaw').evaluate((d) => d.open), true);
      assert.equal(await page.inputValue('#tutFormRoot input[data-path="naam"]'), '');
      assert.equal(await page.locator('#tutEditorBron').textContent(), 'eigen bestand: kapot.toml');
      assert.equal(
        await resultText(p),
        'Dit bestand is niet geldig TOML — het formulier kan niet gevuld worden; pas de ruwe tekst hieronder aan en klik "Vul formulier vanuit deze TOML".',
      );
      assert.ok(await page.locator('#tutResult .err').count());

      // Still broken: the first error of the check.
      await page.click('#tutFromTomlBtn');
      await until(async () => (await resultText(p)).startsWith('Kon formulier niet vullen: TOML-fout: '), 'the refusal');
      assert.equal(await page.locator('#tutResult img').count(), 0);

      // Mended: the form takes it; a save sends the raw text while it is open.
      const fixed = 'id = "kapot"\nnaam = ' + JSON.stringify(HOSTILE) + '\nfamilie = "x"\n\n[pionnen.wit]\naanwezig = ["d4"]\nafwezig_lijnen = []\n';
      await page.fill('#tutToml', fixed);
      await page.click('#tutFromTomlBtn');
      await until(async () => (await resultText(p)) === '✔ Formulier gevuld vanuit de ruwe TOML.', 'the filled form');
      assert.equal(await page.inputValue('#tutFormRoot input[data-path="naam"]'), HOSTILE);
      await page.click('#tutSaveBtn');
      await until(async () => (await resultText(p)).includes('✔ Opgeslagen als eigen structuur ('), 'the save');
      assert.deepEqual(backend.callsTo('POST /api/tutor/save').at(-1).body, { toml: fixed, vorige_id: 'kapot' });
      assert.equal(fs.readFileSync(path.join(p.folder, 'kapot.toml'), 'utf8'), fixed);
      // The list row now reads, its name as text.
      await until(async () => (await page.locator('#tutList .tut-row[data-id="kapot"] .tut-row-fout').count()) === 0, 'the mended row');
      assert.equal(await page.locator('#tutList .tut-row[data-id="kapot"] .tut-row-name b').textContent(), HOSTILE);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.shot('admin-editor-broken-file');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('starts a new entry, draws the report lines, and refuses to save an entry with errors', async () => {
    const p = await openAdmin();
    try {
      const { page } = p;
      await page.click('#tutNewBtn');
      await page.locator('#tutEditView').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#tutEditorTitle').textContent(), 'Nieuwe structuur');
      assert.equal(await page.locator('#tutEditorBron').textContent(), '');
      assert.ok(await page.locator('#tutDeleteBtn').isHidden());
      assert.equal(await page.inputValue('#tutToml'), await page.evaluate(() => structureToml(structureForm.modelOf(null))));
      assert.equal(await page.locator('#tutRelated').innerHTML(), '');

      await page.click('#tutValidateBtn');
      await until(async () => (await resultText(p)).startsWith('Nog niet opslaanbaar:'), 'the report');
      const lines = await page.$$eval('#tutResult > div', (ds) => ds.map((d) => ({ text: d.textContent, err: d.classList.contains('err') })));
      assert.ok(lines.length > 1);
      assert.ok(lines[0].err);
      for (const l of lines.slice(1)) if (l.text.startsWith('✖ ')) assert.ok(l.err, l.text);

      await page.click('#tutSaveBtn');
      await until(async () => (await resultText(p)).startsWith('Niet opgeslagen — los eerst de fouten op:'), 'the refusal');
      assert.deepEqual(fs.readdirSync(p.folder), []);
      assert.equal(await page.locator('#tutEditorTitle').textContent(), 'Nieuwe structuur');

      // Typing an id does not redraw; the next drawing shows the tools.
      await page.fill('#tutFormRoot input[data-path="id"]', 'nieuw');
      assert.equal(await page.locator('#tutRelated').innerHTML(), '');
      await page.click('#tutFormRoot button[data-action="add-block"][data-path="openingen"]');
      await page.locator('#tutAnalyseBtn').waitFor();

      // Back arrow: the list again, the result emptied.
      await page.click('#tutBackBtn');
      await page.locator('#tutListView').waitFor({ state: 'visible' });
      assert.equal(await resultText(p), '');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('draws a report with examples, warnings and "✔ Valide." from the answer', async () => {
    const backend = Backend.bare();
    let report = null;
    backend.route('POST', '/api/tutor/validate', () => report);
    const p = await openAdmin({ backend });
    try {
      const { page } = p;
      await page.click('#tutNewBtn');
      const cases = [
        {
          report: { ok: true, fouten: [], waarschuwingen: [], voorbeelden: [{ soort: 'fen', fen: '8/8/8/8/8/8/8/8 w - - 0 1', ok: true, detail: 'matcht' }] },
          lines: ['✔ Valide.', 'Geldig — opslaan kan.', '✔ voorbeeld: 8/8/8/8/8/8/8/8 — matcht'],
        },
        {
          report: {
            ok: true,
            fouten: [],
            waarschuwingen: ['let op ' + HOSTILE],
            voorbeelden: [
              { soort: 'gespiegeld', fen: 'k7/8/8/8/8/8/8/K7 w - - 0 1', ok: false, detail: 'geen treffer' },
              { soort: 'tegen', fen: 'x', ok: true, detail: 'ok' },
              { soort: 'anders', fen: 'y', ok: true, detail: '' },
            ],
          },
          lines: ['Geldig — opslaan kan.', '⚠ let op ' + HOSTILE, '✖ gespiegeld voorbeeld: k7/8/8/8/8/8/8/K7 — geen treffer', '✔ tegen-voorbeeld: x — ok', '✔ anders: y — '],
        },
        { report: { ok: false, fouten: ['id ontbreekt'], waarschuwingen: [], voorbeelden: [] }, lines: ['Nog niet opslaanbaar:', '✖ id ontbreekt'] },
      ];
      for (const c of cases) {
        report = c.report;
        await page.evaluate(() => $('tutResult').replaceChildren());
        await page.click('#tutValidateBtn');
        await until(async () => (await page.locator('#tutResult > div').count()) > 0, 'the report');
        assert.deepEqual(await page.$$eval('#tutResult > div', (ds) => ds.map((d) => d.textContent)), c.lines);
        if (c.report.waarschuwingen.length) {
          assert.equal(await page.locator('#tutResult code').first().getAttribute('title'), 'k7/8/8/8/8/8/8/K7 w - - 0 1');
          assert.equal(await page.locator('#tutResult > div.err').count(), 1);
        }
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('failures of the editor', () => {
  it('shows the transport error or the fixed text, and keeps save disabled until the answer', async () => {
    const backend = Backend.bare();
    let release = null;
    const gates = { validate: null, save: null, delete: null };
    for (const name of Object.keys(gates)) {
      backend.route('POST', '/api/tutor/' + name, async () => {
        if (name === 'save' && release) await release;
        throw new Failure(gates[name]);
      });
    }
    const p = await openAdmin({ backend });
    try {
      const { page } = p;
      // Opening an id the program does not know: a message, the list stays.
      await page.evaluate(() => adminPage.openStructure('bestaat-niet'));
      await until(() => p.messages.length === 1, 'the message');
      assert.equal(p.messages[0], "kon structuur niet openen: structuur 'bestaat-niet' niet gevonden");
      assert.ok(await page.locator('#tutListView').isVisible());
      assert.ok(await page.locator('#tutEditView').isHidden());

      await openRow(p, 'isolani');
      for (const [name, button, error, shown] of [
        ['validate', '#tutValidateBtn', 'kapot', 'kapot'],
        ['validate', '#tutValidateBtn', '', 'validatie mislukt'],
        ['save', '#tutSaveBtn', 'schijf vol', 'schijf vol'],
        ['save', '#tutSaveBtn', '', 'opslaan mislukt'],
      ]) {
        gates[name] = error;
        await page.evaluate(() => $('tutResult').replaceChildren());
        await page.click(button);
        await until(async () => (await resultText(p)) === shown, shown);
        assert.ok(await page.locator('#tutResult .err').count(), shown);
      }
      assert.equal(await page.locator('#tutEditorTitle').textContent(), 'Structuur: isolani');

      // The save button waits for the answer.
      let open;
      release = new Promise((r) => (open = r));
      await page.click('#tutSaveBtn');
      await until(() => backend.callsTo('POST /api/tutor/save').length === 3, 'the third save');
      assert.ok(await page.locator('#tutSaveBtn').isDisabled());
      open();
      await until(async () => !(await page.locator('#tutSaveBtn').isDisabled()), 'the enabled button');

      // A failed delete: the message and the line, the editor stays.
      await page.evaluate(() => {
        $('tutDeleteBtn').hidden = false;
      });
      gates.delete = "geen eigen bestand voor 'isolani'";
      await page.click('#tutDeleteBtn');
      assert.equal(await answerConfirm(p, true), 'Eigen versie van "isolani" verwijderen?');
      await until(() => p.messages.length === 2, 'the delete message');
      assert.equal(p.messages[1], "geen eigen bestand voor 'isolani'");
      assert.equal(await resultText(p), "geen eigen bestand voor 'isolani'");
      assert.ok(await page.locator('#tutEditView').isVisible());
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('the desktop setting', () => {
  it('opens, saves and deletes through the shell, with its messages and the page\'s confirmation', async () => {
    const p = await openPage({ mode: 'program', program: { desktop: true } });
    try {
      const { page } = p;
      const folder = path.join(p.program.data, 'chess.structures');
      await page.click('nav button.tab[data-page="admin"]');
      await page.locator('#tutList .tut-row').first().waitFor();
      await page.evaluate(() => adminPage.openStructure('bestaat-niet'));
      await until(async () => (await p.shimMessages()).length === 1, 'the message');
      assert.equal((await p.shimMessages())[0], "kon structuur niet openen: structuur 'bestaat-niet' niet gevonden");

      await page.locator('#tutList .tut-row[data-id="hedgehog"]').click();
      await until(async () => (await page.locator('#tutEditorTitle').textContent()) === 'Structuur: hedgehog', 'the editor');
      await page.click('#tutSaveBtn');
      await until(async () => (await resultText(p)).includes('✔ Opgeslagen als eigen structuur ('), 'the save');
      assert.ok(fs.existsSync(path.join(folder, 'hedgehog.toml')));
      await page.locator('#tutList .tut-row[data-id="hedgehog"] >> text=eigen · overschrijft centraal').waitFor({ state: 'attached' });
      await page.click('#tutDeleteBtn');
      assert.equal(await answerConfirm(p, true), 'Eigen versie van "hedgehog" verwijderen?');
      await page.locator('#tutListView').waitFor({ state: 'visible' });
      assert.ok(!fs.existsSync(path.join(folder, 'hedgehog.toml')));
      assert.equal((await p.shimMessages()).length, 1);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

// Games for the reverse coverage: the exchange Queen's Gambit (carlsbad) with
// an opening name holding markup, and a game that never gets there.
const GAMES = [
  ['D35', HOSTILE, '1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. cxd5 exd5 5. Bg5 c6 6. e3 Be7 7. Bd3 O-O 8. Qc2 Nbd7'],
  ['D35', 'Exchange', '1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. cxd5 exd5 5. Bg5 c6 6. e3 Be7 7. Qc2 O-O 8. Bd3 Re8'],
  ['B01', 'Scandinavian', '1. e4 d5 2. exd5 Qxd5 3. Nc3 Qa5 4. d4 Nf6'],
]
  .map(
    ([eco, opening, moves], i) =>
      `[Event "T"]\n[Site "?"]\n[Date "2024.01.0${i + 1}"]\n[Round "?"]\n[White "W${i}"]\n[Black "B${i}"]\n[Result "*"]\n[ECO "${eco}"]\n[Opening "${opening.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"]\n\n${moves} *\n`,
  )
  .join('\n');

describe('the tools panel', () => {
  it('lists the linked tabiyas, analyses the tabiyas within the chosen plies and adds examples', async () => {
    const p = await openAdmin();
    try {
      const { page, backend } = p;
      await openRow(p, 'carlsbad');
      await page.locator('#tutRelated .tut-card').first().waitFor();
      const all = (await page.evaluate(() => apiGet('/api/tabiyas'))).flatMap((f) => f.tabiyas);
      const linked = all.filter((t) => t.structuur === 'carlsbad');
      assert.ok(linked.length > 0);
      assert.equal(await page.locator('#tutRelated .tut-linked-head').textContent(), "Tabiya's in deze structuur");
      assert.deepEqual(await page.$$eval('#tutRelated .tut-card-title', (ts) => ts.map((t) => t.textContent)), linked.map((t) => t.naam || t.id));
      assert.equal(await page.locator('#tutRelated .tut-card .mini-board').count(), linked.length);

      // "+ als voorbeeld" adds the FEN and shows "✓ voorbeeld" from then on.
      const card = page.locator('#tutRelated .tut-card').first();
      assert.equal(await card.locator('button').textContent(), '+ als voorbeeld');
      await card.locator('button').click();
      await until(async () => (await page.locator('#tutRelated .tut-card').first().locator('button').textContent()) === '✓ voorbeeld', 'the mark');
      assert.ok(await page.locator('#tutRelated .tut-card').first().locator('button').isDisabled());
      assert.ok((await page.evaluate(() => structureEditor.form().model().voorbeelden.fens)).includes(linked[0].fen));

      // The ply input: empty, 0 or no number gives 30, else clamped to 1..80.
      for (const [typed, sent] of [['0', 30], ['200', 80], ['', 30], ['-5', 1], ['12', 12]]) {
        await page.fill('#tutAnalysePly', typed);
        await page.click('#tutAnalyseBtn');
        await until(() => backend.callsTo('POST /api/tutor/tabiyas_for_structure').length && backend.callsTo('POST /api/tutor/tabiyas_for_structure').at(-1).body.max_ply === sent && backend.callsTo('POST /api/tutor/tabiyas_for_structure').length, 'max_ply ' + sent);
        await until(async () => (await page.locator('#tutAnalyseResult').innerText()).includes(' ' + sent + ' plies'), 'the answer for ' + sent);
      }
      await page.fill('#tutAnalysePly', '30');
      await page.click('#tutAnalyseBtn');
      const answer = await page.evaluate(() => apiPost('/api/tutor/tabiyas_for_structure', { toml: structureEditor.form().toml(), max_ply: 30 }).then((r) => r.data));
      assert.ok(answer.tabiyas.length > 0);
      // The answer for 30 plies, not the one for 12 that may hold as many hits.
      await until(
        async () =>
          (await page.locator('#tutAnalyseResult').innerText()).includes(' 30 plies') &&
          (await page.locator('#tutAnalyseResult .tut-hit').count()) === answer.tabiyas.length,
        'the hits',
      );
      assert.equal(await page.locator('#tutAnalyseResult > .hint').first().textContent(), answer.tabiyas.length + " tabiya('s) matchen binnen 30 plies (op ply van eerste treffer):");
      const h = answer.tabiyas[0];
      const info = h.eco + (h.opening ? ' · ' + h.opening : '') + ' · ply ' + h.ply + (h.gespiegeld ? ' · gespiegeld' : '') + (h.al_gekoppeld ? ' · ✓ al gekoppeld' : '');
      const first = page.locator('#tutAnalyseResult .tut-hit').first();
      assert.equal(await first.locator('b').textContent(), h.naam || h.id);
      assert.equal(await first.locator('span.hint').textContent(), info);
      const fens = await page.evaluate(() => structureEditor.form().model().voorbeelden.fens);
      const firstNew = answer.tabiyas.findIndex((t) => !fens.includes(t.fen));
      assert.ok(firstNew >= 0);
      const btn = page.locator('#tutAnalyseResult .tut-hit').nth(firstNew).locator('button');
      assert.equal(await btn.textContent(), '+ voorbeeld');
      assert.equal(await btn.getAttribute('title'), 'Voeg de matchende stelling (ply ' + answer.tabiyas[firstNew].ply + ') toe aan de Voorbeelden van deze structuur');
      await btn.click();
      await until(async () => (await page.locator('#tutAnalyseResult .tut-hit').nth(firstNew).locator('button').textContent()) === '✓', 'the mark');
      assert.ok(await page.locator('#tutAnalyseResult .tut-hit').nth(firstNew).locator('button').isDisabled());

      // A tabiya saved elsewhere on the page shows among the linked ones.
      const tabiyaDir = path.join(p.program.data, 'chess.tabiyas');
      fs.mkdirSync(tabiyaDir, { recursive: true });
      fs.writeFileSync(
        path.join(tabiyaDir, 'eigen-carlsbad.toml'),
        'id = "eigen-carlsbad"\nnaam = "Eigen ' + HOSTILE.replace(/"/g, '\\"') + '"\ntype = "theorie"\nstructuur = "carlsbad"\nzetten = "1.d4 d5 2.c4 e6 3.Pc3 Pf6 4.cxd5 exd5"\n',
      );
      await page.evaluate(() => document.dispatchEvent(new Event('mrl:tabiyas-changed')));
      await until(async () => (await page.locator('#tutRelated .tut-card').count()) === linked.length + 1, 'the new tabiya');
      assert.ok((await page.$$eval('#tutRelated .tut-card-title', (ts) => ts.map((t) => t.textContent))).includes('Eigen ' + HOSTILE));
      // The analysis answer stays across the redraw.
      assert.equal(await page.locator('#tutAnalyseResult .tut-hit').count(), answer.tabiyas.length);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.shot('admin-editor-tools');
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('samples the stored games per ECO code, with the preview of the first matching position', async () => {
    const p = await openAdmin({ program: { pgn: GAMES } });
    try {
      const { page, backend } = p;
      await openRow(p, 'carlsbad');
      await page.locator('#tutCovBtn').waitFor();
      assert.equal(await page.inputValue('#tutCovEco'), 'A');
      await page.fill('#tutCovEco', ' d');
      await page.fill('#tutCovLimit', '0');
      await page.click('#tutCovBtn');
      await until(() => backend.callsTo('POST /api/tutor/structure_coverage').length, 'the coverage request');
      const body = backend.callsTo('POST /api/tutor/structure_coverage')[0].body;
      assert.equal(body.eco, 'D');
      assert.equal(body.limit, 20000);
      await page.locator('#tutCovResult .tut-cov-row').first().waitFor();
      const answer = await page.evaluate(() => apiPost('/api/tutor/structure_coverage', { toml: structureEditor.form().toml(), eco: 'D', limit: 20000 }).then((r) => r.data));
      assert.equal(answer.per_eco.length, 1);
      const r = answer.per_eco[0];
      assert.equal(r.eco, 'D35');
      assert.equal(r.matched, 2);
      assert.equal(
        await page.locator('#tutCovResult > .hint').first().textContent(),
        'Steekproef ' + answer.scanned + ' games (groep D, ply ' + answer.van + '–' + answer.tot + '). Per ECO: in structuur / bemonsterd. Hover de code voor de stelling. ⚠ = wél in structuur, géén tabiya:',
      );
      const row = page.locator('#tutCovResult .tut-cov-row').first();
      assert.equal(await row.locator('b.tut-cov-code').textContent(), 'D35');
      assert.equal(await row.locator('.tut-cov-name').textContent(), r.eco_naam || r.voorbeeld_naam);
      const frac = row.locator('span.hint', { hasText: ' / ' });
      assert.equal(await frac.textContent(), '2 / ' + r.totaal);
      assert.equal(await frac.getAttribute('title'), '2 van ' + r.totaal + ' bemonsterde D35-partijen vallen binnen de structuur');

      // The preview: right of the code, the name of the game's opening as text.
      await row.locator('b.tut-cov-code').hover();
      const box = page.locator('#hoverPreview');
      await box.waitFor({ state: 'visible' });
      assert.equal(await box.locator('.mini-board').count(), 1);
      assert.equal(await box.locator('.hint').textContent(), 'D35 — ' + (r.voorbeeld_naam || r.eco_naam) + ' · zet ' + r.voorbeeld_zet);
      assert.equal(r.voorbeeld_naam, HOSTILE);
      const code = await row.locator('b.tut-cov-code').boundingBox();
      const b = await box.boundingBox();
      assert.ok(Math.abs(b.x - (code.x + code.width + 12)) < 1.5, JSON.stringify({ b, code }));
      await p.shot('admin-coverage-preview');
      await page.mouse.move(5, 5);
      await box.waitFor({ state: 'hidden' });

      // An empty filter samples every code.
      const before = backend.callsTo('POST /api/tutor/structure_coverage').length;
      await page.fill('#tutCovEco', '');
      await page.click('#tutCovBtn');
      await until(() => backend.callsTo('POST /api/tutor/structure_coverage').length > before, 'the second request');
      assert.equal(backend.callsTo('POST /api/tutor/structure_coverage').at(-1).body.eco, '');
      await until(async () => (await page.locator('#tutCovResult > .hint').first().textContent()).includes('(alle ECO, ply'), 'all codes');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });

  it('marks the tabiya verdict per code, opens the tabiya dialog, and shows failures in the status', async () => {
    const backend = Backend.bare();
    let coverage = null;
    backend.route('POST', '/api/tutor/structure_coverage', () => coverage);
    backend.route('POST', '/api/tutor/tabiyas_for_structure', () => {
      throw new Failure('kapotte catalogus');
    });
    const p = await openAdmin({ backend });
    try {
      const { page } = p;
      await openRow(p, 'isolani');
      await page.evaluate(() => {
        window.__dialogs = [];
        const openDialog = adminTabiyas.openDialog;
        adminTabiyas.openDialog = (v) => (window.__dialogs.push(v), openDialog(v));
      });
      coverage = { per_eco: [], scanned: 0, eco: 'E', van: 1, tot: 40 };
      await page.click('#tutCovBtn');
      await until(async () => (await page.locator('#tutCovResult').innerText()) === 'Geen groep E-games in de structuur (steekproef 0).', 'the empty answer');

      coverage = {
        scanned: 'veel',
        eco: '',
        van: 1,
        tot: 40,
        per_eco: [
          { eco: 'E10', matched: 7, totaal: 9, met_tabiya: 0, eco_naam: HOSTILE, voorbeeld_fen: 'not a fen', voorbeeld_zet: 5 },
          { eco: 'E20', matched: 7, totaal: 7, met_tabiya: 3, tabiya_naam: 'Half ' + HOSTILE },
          { eco: 'E30', matched: 2, totaal: 4, met_tabiya: 2, tabiya_naam: '' },
        ],
      };
      await page.click('#tutCovBtn');
      await until(async () => (await page.locator('#tutCovResult .tut-cov-row').count()) === 3, 'the rows');
      const rows = await page.$$eval('#tutCovResult .tut-cov-row', (rs) => rs.map((r) => ({ text: r.textContent, gap: r.classList.contains('gap') })));
      assert.deepEqual(rows, [
        { text: 'E10' + HOSTILE + '7 / 9 · zet 5· ⚠ geen tabiya+ tabiya', gap: true },
        { text: 'E20' + '7 / 7' + '· ✓ tabiya: Half ' + HOSTILE + ' (3/7)', gap: false },
        { text: 'E30' + '2 / 4' + '· ✓ tabiya', gap: false },
      ]);
      assert.match(await page.locator('#tutCovResult > .hint').first().textContent(), /^Steekproef 0 games \(alle ECO, ply 1–40\)/);
      await page.click('#tutCovResult .tut-add-tabiya');
      assert.deepEqual(await page.evaluate(() => window.__dialogs), [{ eco: 'E10', structuur: 'isolani' }]);
      await page.locator('#tabiyaOverlay').waitFor({ state: 'visible' });
      assert.deepEqual(await page.evaluate(() => [$('tbEco').value, $('tbStructuur').value]), ['E10', 'isolani']);
      await page.click('#tabiyaClose');
      await page.locator('#tabiyaOverlay').waitFor({ state: 'hidden' });

      // A malformed FEN gives an empty board in the preview, not an error.
      await page.locator('#tutCovResult .tut-cov-code').first().hover();
      await page.locator('#hoverPreview').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#hoverPreview .mini-board img').count(), 0);
      assert.equal(await page.locator('#hoverPreview .hint').textContent(), 'E10 — ' + HOSTILE + ' · zet 5');

      await page.click('#tutAnalyseBtn');
      await until(async () => (await page.locator('#tutAnalyseStatus').textContent()) === 'kapotte catalogus', 'the failure');
      assert.ok(await page.locator('#tutAnalyseStatus.err').count());
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});

describe('the position preview', () => {
  it('goes left of an element near the right edge and stays inside the window', async () => {
    const p = await openAdmin();
    try {
      const { page } = p;
      const vp = page.viewportSize();
      await page.evaluate(() => {
        const make = (id, css) => {
          const e = document.createElement('span');
          e.id = id;
          e.textContent = 'B12';
          e.style.cssText = 'position:fixed;z-index:5000;padding:2px;background:#333;' + css;
          e.dataset.hoverFen = 'rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq c6 0 2';
          e.dataset.hoverEco = 'B20';
          document.body.append(e);
        };
        make('hvRight', 'right:4px;top:300px');
        make('hvBottom', 'left:10px;bottom:2px');
        make('hvTop', 'left:300px;top:0');
      });
      const cases = [
        ['hvRight', (b, e) => Math.abs(b.x + b.width - (e.x - 12)) < 1.5 && b.y === e.y],
        ['hvBottom', (b, e) => Math.abs(b.x - (e.x + e.width + 12)) < 1.5 && Math.abs(b.y + b.height - (vp.height - 6)) < 1.5],
        ['hvTop', (b) => Math.abs(b.y - 6) < 1.5],
      ];
      for (const [id, holds] of cases) {
        await page.hover('#' + id);
        const box = page.locator('#hoverPreview');
        await box.waitFor({ state: 'visible' });
        const b = await box.boundingBox();
        const e = await page.locator('#' + id).boundingBox();
        assert.ok(holds(b, e), id + ' ' + JSON.stringify({ b, e }));
        assert.ok(b.x >= 6 && b.y >= 6 && b.x + b.width <= vp.width - 6 + 0.5 && b.y + b.height <= vp.height - 6 + 0.5, id);
        assert.equal(await box.locator('.hint').textContent(), 'B20');
        await page.mouse.move(600, 600);
        await box.waitFor({ state: 'hidden' });
      }
      await p.assertClean();
    } finally {
      await p.close();
    }
  });
});
