// The engine part of Home's engine settings dialog: the engine choice (with
// the line under it that says why the chosen engine could not be started)
// and the number of analysis lines. Every page that analyses reads its
// choices here; play.js keeps them with the rest of the dialog's settings.

import { $, makeElement } from './shell.js';
import { engineSelection } from './live-eval.js';

const NO_ENGINE_OPTION = '(geen engine — voeg pad toe)';

export let engineSettings;

function buildEngineSettings() {
  const select = $('engineSel');
  const linesField = $('engineLines');

  // Below the engine choice: why the chosen engine could not be started.
  const failure = makeElement('div', 'hint err');
  failure.id = 'engineSelMsg';
  failure.hidden = true;
  const row = select.closest('.play-row');
  if (row) row.after(failure);

  function showFailure() {
    const text = engineSelection.failure(select.value);
    failure.textContent = text || '';
    failure.hidden = !text;
  }

  engineSelection.onResult(showFailure);

  // The engine list as the program gave it, with `chosen` selected; an empty
  // list shows that there is none to choose.
  function fill(names, chosen) {
    if (!names.length) {
      select.replaceChildren(Object.assign(makeElement('option', '', NO_ENGINE_OPTION), { value: '', disabled: true, selected: true }));
      return;
    }
    select.replaceChildren(...names.map((name) => Object.assign(makeElement('option', '', name), { value: name })));
    select.value = chosen;
    showFailure();
  }

  return {
    // The chosen engine's name; '' before the list is in or when it is empty.
    engine: () => select.value || '',
    // The number of lines the analysis asks for, as text.
    lines: () => linesField.value || '1',
    setLines(value) {
      linesField.value = value;
    },
    fill,
    onEngineChange: (fn) => select.addEventListener('change', () => fn(select.value)),
    onLinesChange: (fn) => linesField.addEventListener('change', () => fn(linesField.value)),
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  engineSettings = buildEngineSettings();
}
