// The Settings page's "Herkennen" tab: a photographed score sheet read into
// a game. The user keeps the Gemini API key in the desktop's keychain (the
// page only ever sends it; it never reads it back), names the recognition
// server, starts a recognition in the plain or the board-aware mode, reads
// the PGN with a review line per ply and corrects single plies, after which
// the program fits the game again. The four commands are desktop commands:
// in a plain browser the tab only shows a note.
//
// Nothing is kept in storage: the server field starts at its default on
// every load, and the last result lives as long as the page.

import { errorText, invokeCommand, isDesktop } from './api.js';
import { $, makeElement } from './shell.js';
import { settingsTabHooks } from './settings.js';

function buildRecognizeView() {
  const DEFAULT_SERVER = 'http://127.0.0.1:8080';

  // The last answer shown (recognition or revalidation).
  let current = null;
  let wired = false;

  const STATUS = {
    legal: { cls: 'rec-ok', label: () => 'legaal' },
    ambiguous: { cls: 'rec-amb', label: (s) => 'dubbelzinnig: ook ' + (Array.isArray(s.alternatives) ? s.alternatives : []).join(', ') },
    illegal: { cls: 'rec-bad', label: (s) => 'ILLEGAAL: ' + (s.comment == null ? '' : String(s.comment)) },
    uncertain: { cls: 'rec-amb', label: () => 'onzeker (stelling onbekend na eerdere fout)' },
    blank: { cls: 'rec-amb', label: () => 'leeg vakje' },
  };

  function showStatus(text) {
    $('recStatus').textContent = text;
  }

  function showError(e) {
    const status = $('recStatus');
    status.textContent = '';
    status.append(makeElement('span', 'err', errorText(e)));
  }

  async function refreshKeyStatus() {
    const target = $('recKeyStatus');
    try {
      const stored = await invokeCommand('gemini_key_status', {});
      target.textContent = '';
      if (stored === true) {
        target.append(makeElement('b', 'rec-key-ok', 'Sleutel opgeslagen ✓'));
      } else {
        target.append(
          'Geen sleutel opgeslagen — de recognize-server gebruikt dan zijn eigen ',
          makeElement('code', '', 'GEMINI_API_KEY'),
          ' (env). Geen keychain-prompt.',
        );
      }
    } catch (e) {
      target.textContent = errorText(e);
    }
  }

  async function saveKey(key) {
    try {
      await invokeCommand('save_gemini_key', { key });
    } catch (e) {
      showError(e);
      return false;
    }
    return true;
  }

  async function onSaveKey() {
    const field = $('recKey');
    if (await saveKey(field.value)) {
      field.value = '';
      await refreshKeyStatus();
    }
  }

  async function onClearKey() {
    if (await saveKey('')) await refreshKeyStatus();
  }

  // The file's Base64 text: what follows the first comma of its data address.
  function readBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = () => reject(reader.error ? reader.error.message : 'kan het bestand niet lezen');
      reader.readAsDataURL(file);
    });
  }

  async function onRun() {
    const file = $('recFile').files && $('recFile').files[0];
    if (!file) {
      showError('Kies eerst een foto.');
      return;
    }
    const button = $('recRunBtn');
    button.disabled = true;
    showStatus('herkennen…');
    try {
      const imageBase64 = await readBase64(file);
      const serverUrl = $('recServer').value.trim() || DEFAULT_SERVER;
      const guided = $('recGuided').checked;
      const refineAll = $('recRefineAll').checked;
      if (guided) showStatus(refineAll ? 'herkennen (bordbewust, elke zet)…' : 'herkennen (bordbewust, alleen onzekere vakjes)…');
      const answer = await invokeCommand('recognize_scoresheet', {
        imageBase64,
        mimeType: file.type || 'image/jpeg',
        serverUrl,
        guided,
        refineAll,
      });
      render(answer);
      showStatus('');
    } catch (e) {
      showError(e);
      $('recResult').hidden = true;
    } finally {
      button.disabled = false;
    }
  }

  function moveLabel(ply) {
    return String(ply.move_number) + (ply.side === 'white' ? '.' : '…');
  }

  function plyRow(ply, index) {
    const status = ply.status && STATUS[ply.status.kind];
    const row = makeElement('div', 'rec-ply' + (status ? ' ' + status.cls : ''));
    const san = makeElement('span', 'rec-san', ply.san == null ? '—' : String(ply.san));
    san.dataset.i = String(index);
    san.title = 'klik om deze zet te corrigeren';
    san.addEventListener('click', () => startEdit(san, ply, index));
    row.append(makeElement('span', 'rec-mv', moveLabel(ply)), san, makeElement('span', 'rec-lbl', status ? status.label(ply.status) : ''));
    return row;
  }

  function render(shown) {
    const answer = shown && typeof shown === 'object' ? shown : {};
    current = answer;
    $('recResult').hidden = false;
    $('recPgn').textContent = answer.pgn != null ? String(answer.pgn) : '';
    const summary = $('recSummary');
    summary.textContent = '';
    if (answer.all_legal === true) {
      summary.textContent = 'Alle zetten legaal ✓';
    } else if (answer.review_count > 0) {
      summary.append(makeElement('b', '', String(answer.review_count)), ' zet(ten) nakijken — gemarkeerd, niets herschreven');
    } else {
      summary.textContent = 'Gelezen';
    }
    const list = $('recPlies');
    list.textContent = '';
    const plies = Array.isArray(answer.plies) ? answer.plies : [];
    if (plies.length === 0) list.append(makeElement('div', 'hint', 'geen zetten'));
    plies.forEach((ply, i) => list.append(plyRow(ply, i)));
  }

  // Swaps the move for a field; Enter or leaving confirms, Escape cancels,
  // and only the first of these counts.
  function startEdit(san, ply, index) {
    if (san.querySelector('input')) return;
    const start = ply.read != null ? String(ply.read) : ply.san != null ? String(ply.san) : '';
    const field = makeElement('input', 'rec-edit');
    field.type = 'text';
    field.value = start;
    san.textContent = '';
    san.append(field);
    let done = false;
    const finish = (confirmed) => {
      if (done) return;
      done = true;
      const text = field.value.trim();
      if (confirmed && text !== start) revalidate(index, text === '' ? null : text);
      else render(current);
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish(false);
      }
    });
    field.addEventListener('blur', () => finish(true));
    field.addEventListener('click', (e) => e.stopPropagation());
    field.focus();
    field.select();
  }

  async function revalidate(index, read) {
    const shown = current;
    const plies = (shown.plies || []).map((p, i) => ({
      move_number: p.move_number,
      side: p.side,
      read: i === index ? read : p.read != null ? p.read : p.san != null ? p.san : null,
    }));
    try {
      render(await invokeCommand('revalidate_scoresheet', { plies }));
    } catch (e) {
      showError(e);
      render(current);
    }
  }

  function onCopyPgn() {
    const text = $('recPgn').textContent;
    if (text && navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(text).catch(() => {});
    }
  }

  function setUp() {
    if (!isDesktop()) {
      $('recShellNote').hidden = false;
      for (const id of ['recRunBtn', 'recKeySave', 'recKeyClear']) $(id).disabled = true;
      $('recKeyStatus').textContent = '';
      return;
    }
    $('recShellNote').hidden = true;
    refreshKeyStatus();
    if (wired) return;
    wired = true;
    $('recKeySave').addEventListener('click', onSaveKey);
    $('recKeyClear').addEventListener('click', onClearKey);
    $('recRunBtn').addEventListener('click', onRun);
    $('recCopyPgn').addEventListener('click', onCopyPgn);
  }

  return { setUp };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  const recognizeView = buildRecognizeView();
  settingsTabHooks.rec = () => recognizeView.setUp();
}
