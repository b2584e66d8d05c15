// The Settings page's Engines and Weergave tabs. Engines: the configured UCI
// engines, adding one by name and path or one found on the system, linking
// a network file to a Leela (lc0) engine, setting up Stockfish or lc0 with
// one click and downloading a stronger Leela network with a progress bar.
// Weergave: whether the notation shows the time used for each move. The
// engine work itself is the program's; this module shows what it answers
// (engine names, paths and log lines only ever as text) and keeps Home's
// engine choice in step after every change.

import { apiGet, apiPost, createChannel, errorText, invokeCommand, isDesktop, withToken } from './api.js';
import { $, callView, makeElement, storageGet, storageSet } from './shell.js';
import { hasValue } from './live-eval.js';
import { settingsTabHooks } from './settings.js';

const LEELA_NETWORKS_URL = 'https://lczero.org/play/networks/bestnets/';

// A Leela engine by its name or its path.
function isLc0Engine(entry) {
  const text = ((entry && entry.name) || '') + ' ' + ((entry && entry.path) || '');
  return /lc0|leela/i.test(text);
}

function buildSettingsEngines() {
  const onMac = /Mac/i.test(navigator.userAgent);

  const errorOf = (r) => (r && r.data && hasValue(r.data.error) ? String(r.data.error) : 'fout');
  const failed = (r) => !r.ok || hasValue(r.data && r.data.error);

  function say(id, text, cls) {
    const el = $(id);
    el.classList.remove('err', 'done');
    el.textContent = text;
    if (cls) el.classList.add(cls);
  }

  function afterChange() {
    loadEngineList();
    callView('home', 'refreshEngines');
  }

  function networkFile(entry) {
    const option = (Array.isArray(entry.options) ? entry.options : []).find(
      (o) => o && typeof o.name === 'string' && o.name.toLowerCase() === 'weightsfile',
    );
    return option && hasValue(option.value) ? String(option.value) : '';
  }

  // ---- the list ----

  function engineRow(entry, active) {
    const row = makeElement('div', 'engine-row');
    const head = makeElement('div', 'engine-head');
    head.appendChild(makeElement('b', null, entry.name));
    if (entry.name === active) head.appendChild(makeElement('span', 'hint', ' (actief)'));
    row.appendChild(head);
    row.appendChild(makeElement('span', 'hint mono engine-path', entry.path));
    return row;
  }

  function networkRow(entry) {
    const wrap = makeElement('div', 'engine-net');
    const line = makeElement('div', 'set-row');
    const field = makeElement('input', 'engine-net-file');
    field.type = 'text';
    field.placeholder = 'netwerk-bestand (.pb.gz) — leeg = standaard';
    field.value = networkFile(entry);
    field.spellcheck = false;
    const save = makeElement('button', null, 'opslaan');
    save.type = 'button';
    save.addEventListener('click', () => linkNetwork(entry.name, field.value.trim()));
    line.append(field, save);
    const hint = makeElement('div', 'hint', '↑ lc0: pad naar een sterker netwerk van ');
    const link = makeElement('a', null, 'lczero.org');
    link.href = LEELA_NETWORKS_URL;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    hint.append(link, '. Leeg laten = het meegeleverde standaard-netwerk.');
    wrap.append(line, hint);
    return wrap;
  }

  function detectedRow(entry) {
    const row = makeElement('div', 'engine-row');
    row.appendChild(makeElement('span', 'mono', entry.path));
    const add = makeElement('button', null, 'toevoegen');
    add.type = 'button';
    add.addEventListener('click', async () => {
      add.disabled = true;
      await apiPost('/api/engines/add', { name: entry.name, path: entry.path });
      afterChange();
    });
    row.appendChild(add);
    return row;
  }

  const entries = (list) =>
    (Array.isArray(list) ? list : [])
      .filter((e) => e && typeof e === 'object')
      .map((e) => ({ name: String(e.name ?? ''), path: String(e.path ?? ''), options: Array.isArray(e.options) ? e.options : [] }));

  async function loadEngineList() {
    const list = $('engineList');
    let answer;
    try {
      answer = await apiGet('/api/engines');
      if (!answer || typeof answer !== 'object' || hasValue(answer.error)) throw new Error('fout');
    } catch {
      list.replaceChildren(makeElement('div', 'err', 'kon engines niet laden'));
      return;
    }
    const engines = entries(answer.engines);
    const detected = entries(answer.detected);
    const active = typeof answer.active === 'string' ? answer.active : null;
    const parts = [];
    if (engines.length === 0) parts.push(makeElement('div', 'hint', 'Nog geen engines. Installeer er één of voeg een pad toe.'));
    for (const entry of engines) {
      parts.push(engineRow(entry, active));
      if (isLc0Engine(entry)) parts.push(networkRow(entry));
    }
    if (detected.length) {
      parts.push(makeElement('div', 'engine-found', 'Op je systeem gevonden:'));
      for (const entry of detected) parts.push(detectedRow(entry));
    }
    list.replaceChildren(...parts);
  }

  // ---- changes ----

  async function linkNetwork(engine, value) {
    say('engineMsg', 'opslaan…');
    const r = await apiPost('/api/engines/setopt', { engine, name: 'WeightsFile', value });
    if (failed(r)) {
      say('engineMsg', errorOf(r), 'err');
      return;
    }
    say('engineMsg', value ? 'netwerk gekoppeld — engine herstart.' : 'standaard-netwerk hersteld.');
    afterChange();
  }

  async function addEngine() {
    const name = $('engineName').value.trim();
    const path = $('enginePath').value.trim();
    if (!name || !path) {
      say('engineMsg', 'naam en pad verplicht', 'err');
      return;
    }
    const r = await apiPost('/api/engines/add', { name, path });
    if (failed(r)) {
      say('engineMsg', errorOf(r), 'err');
      return;
    }
    $('engineName').value = '';
    $('enginePath').value = '';
    say('engineMsg', 'toegevoegd.');
    afterChange();
  }

  $('engineSave').addEventListener('click', addEngine);

  // ---- streamed commands ----

  // Runs a streamed command: in the desktop over a per-call channel, in a
  // plain browser as an event stream whose "done" event carries the final
  // message. `onMessage` gets every message before the final one (an
  // event stream's plain message may be a bare log line: { line }), `onEnd`
  // the final one exactly once, also for a failure.
  function runStream(command, args, streamUrl, onMessage, onEnd) {
    let ended = false;
    const end = (msg) => {
      if (ended) return;
      ended = true;
      onEnd(msg);
    };
    const deliver = (msg) => {
      if (ended || !msg || typeof msg !== 'object') return;
      if (msg.done === true) end(msg);
      else onMessage(msg);
    };
    if (isDesktop()) {
      const channel = createChannel(deliver);
      invokeCommand(command, { ...args, channel }).then(
        () => {},
        (e) => end({ done: true, ok: false, error: errorText(e) }),
      );
      return;
    }
    const source = new EventSource(withToken(streamUrl));
    source.onmessage = (e) => {
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        msg = null;
      }
      deliver(msg && typeof msg === 'object' ? msg : { line: e.data });
    };
    source.addEventListener('done', (e) => {
      source.close();
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        msg = null;
      }
      end(msg && typeof msg === 'object' ? { ...msg, done: true } : { done: true, ok: false, error: 'fout' });
    });
    source.onerror = () => {
      source.close();
      end({ done: true, ok: false, error: 'verbinding verbroken' });
    };
  }

  function installEngine(button) {
    const pkg = button.dataset.install;
    const label = button.textContent;
    button.disabled = true;
    button.textContent = onMac ? 'installeren…' : 'koppelen…';
    const box = $('installMsg');
    const head = makeElement('div', 'install-head', onMac ? 'bezig met installeren van ' + pkg + ' via Homebrew…' : 'engine ' + pkg + ' koppelen…');
    const log = makeElement('pre', 'install-log');
    box.replaceChildren(head, log);
    runStream(
      'install_engine_channel',
      { pkg },
      '/api/engines/install?pkg=' + encodeURIComponent(pkg),
      (msg) => {
        if (!hasValue(msg.line)) return;
        log.append(String(msg.line) + '\n');
        log.scrollTop = log.scrollHeight;
      },
      (msg) => {
        button.disabled = false;
        button.textContent = label;
        head.classList.remove('err', 'done');
        if (msg.ok === true) {
          head.replaceChildren(makeElement('span', 'done', String(msg.name ?? '') + ' ' + String(msg.note || 'geïnstalleerd')));
          head.append(' — ' + String(msg.path ?? '') + ". Kies 'm op Home.");
          afterChange();
        } else {
          head.textContent = hasValue(msg.error) ? String(msg.error) : 'fout';
          head.classList.add('err');
        }
      },
    );
  }

  const netButtons = () => [...document.querySelectorAll('#settings-eng button[data-net]')];

  function downloadNetwork(net) {
    for (const b of netButtons()) b.disabled = true;
    const bar = $('netBar');
    const fill = bar.firstElementChild;
    bar.hidden = false;
    fill.style.width = '0%';
    say('netMsg', 'downloaden…');
    runStream(
      'download_net_channel',
      { net },
      '/api/engines/download?net=' + encodeURIComponent(net),
      (msg) => {
        if (!hasValue(msg.pct)) return;
        const pct = Math.max(0, Math.min(100, Number(msg.pct) || 0));
        fill.style.width = pct + '%';
        say('netMsg', 'downloaden… ' + pct + '% (' + (msg.mb ?? 0) + '/' + (msg.total_mb ?? 0) + ' MB)');
      },
      (msg) => {
        for (const b of netButtons()) b.disabled = false;
        if (msg.ok !== true) {
          say('netMsg', hasValue(msg.error) ? String(msg.error) : 'fout', 'err');
          return;
        }
        fill.style.width = '100%';
        const el = $('netMsg');
        el.classList.remove('err', 'done');
        if (hasValue(msg.engine)) {
          el.replaceChildren(
            makeElement('span', 'done', 'Netwerk gedownload en gekoppeld aan ' + String(msg.engine) + (msg.active === true ? ' — engine herstart' : '') + '.'),
          );
        } else {
          el.replaceChildren(makeElement('span', 'done', 'Netwerk gedownload.'));
          if (hasValue(msg.note)) el.append(' ' + String(msg.note));
        }
        afterChange();
      },
    );
  }

  for (const b of document.querySelectorAll('#settings-eng button[data-install]')) b.addEventListener('click', () => installEngine(b));
  for (const b of netButtons()) b.addEventListener('click', () => downloadNetwork(b.dataset.net));

  // ---- Weergave ----

  const clockBox = $('showClkSetting');
  clockBox.checked = storageGet('mrl_show_clk') === '1';
  clockBox.addEventListener('change', () => {
    storageSet('mrl_show_clk', clockBox.checked ? '1' : '0');
    callView('home', 'refreshMoves');
  });

  return { loadEngineList };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  const settingsEngines = buildSettingsEngines();
  settingsTabHooks.eng = () => settingsEngines.loadEngineList();
}
