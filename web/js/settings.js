// The Settings page: its six tabs and the switch between them. Each tab's
// own module fills its panel and hangs its loading on `settingsTabHooks`
// under the tab's key; a tab whose module is not there simply shows.

import { $ } from './shell.js';

const settingsTabs = [
  ['db', 'setDbTab'],
  ['puz', 'setPuzTab'],
  ['eng', 'setEngTab'],
  ['disp', 'setDispTab'],
  ['rec', 'setRecTab'],
  ['sac', 'setSacTab'],
];

// key -> function(keepSacrificeList) run each time the tab is shown.
export const settingsTabHooks = {};

export function showSettingsTab(key, keepSacrificeList = false) {
  for (const [k, buttonId] of settingsTabs) {
    const button = $(buttonId);
    const panel = $('settings-' + k);
    if (button) button.classList.toggle('on', k === key);
    if (panel) panel.hidden = k !== key;
  }
  const hook = settingsTabHooks[key];
  if (typeof hook === 'function') hook(keepSacrificeList);
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  for (const [key, buttonId] of settingsTabs) {
    const button = $(buttonId);
    if (button) button.addEventListener('click', () => showSettingsTab(key));
  }
}
