// Storing the Home board's game: its PGN text imported as a one-game import
// (import_pgn in the desktop, the raw text posted to /api/import in a plain
// browser), followed by its own short polling rather than the job dialog.
//
// The answer tells the save dialog whether the stored game may now replace
// the one loaded on the board: only an import that ended without an error,
// was not cancelled and stored a game counts as saved. Anything else is a
// failure ("niets opgeslagen" when the import simply stored nothing), so a
// replace never deletes the loaded game when its copy did not arrive.

const SAVE_POLL_MS = 300;
const SAVE_POLL_RETRY_MS = 400;

// Resolves to { ok: true, name } or { ok: false, error }; never rejects.
async function saveGameText(pgn, target, isNew) {
  let name = target;
  try {
    if (isDesktop()) {
      let answer;
      try {
        answer = await invokeCommand('import_pgn', { pgn, db: target, create: !!isNew });
      } catch (e) {
        return { ok: false, error: errorText(e) };
      }
      if (answer && typeof answer.target === 'string') name = answer.target;
    } else {
      const query = '?db=' + encodeURIComponent(target) + (isNew ? '&create=1' : '');
      const res = await httpFetch('/api/import' + query, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: pgn });
      let data = null;
      try {
        data = await res.json();
      } catch {
        data = null;
      }
      if (!res.ok) return { ok: false, error: (data && hasValue(data.error) && String(data.error)) || 'onbekend' };
      if (data && typeof data.target === 'string') name = data.target;
    }
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
  for (;;) {
    let p;
    try {
      p = await apiGet('/api/import/progress');
    } catch {
      await new Promise((resolve) => setTimeout(resolve, SAVE_POLL_RETRY_MS));
      continue;
    }
    if (p && hasValue(p.error)) return { ok: false, error: String(p.error) };
    if (p && p.done === true) {
      const r = p.result || {};
      if (r.cancelled || !(Number(r.games) > 0)) return { ok: false, error: 'niets opgeslagen' };
      return { ok: true, name };
    }
    await new Promise((resolve) => setTimeout(resolve, SAVE_POLL_MS));
  }
}
