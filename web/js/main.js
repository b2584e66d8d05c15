// The page's entry: it loads every module, sets up each view in the order
// the modules load (shared ground first, each view after the modules it
// imports), fills the test and debug hook and starts the page: the load
// screen waits for the database while the page takes its sizes. Loading a
// module touches no element and starts nothing; a view does its part when
// its `mount` is called here.
//
// `window.__marolinPage` is the one way in from outside the modules: the page
// tests and the benchmarks reach the page's internals through it (each name a
// module exports, read live; apiGet and apiPost may also be replaced). The
// page itself never reads it.

import * as api from './api.js';
import * as shell from './shell.js';
import * as nag from './nag.js';
import * as board from './board.js';
import * as nav from './nav.js';
import * as liveEval from './live-eval.js';
import * as engineSettings from './engine-settings.js';
import * as evalInspector from './eval-inspector.js';
import * as homeBoard from './home-board.js';
import * as homeNotation from './home-notation.js';
import * as jobDialog from './job-dialog.js';
import * as openPgn from './open-pgn.js';
import * as saveGame from './save-game.js';
import * as analysis from './analysis.js';
import * as sidePanel from './side-panel.js';
import * as explorer from './explorer.js';
import * as gameList from './game-list.js';
import * as positionPane from './position-pane.js';
import * as play from './play.js';
import * as positionDialog from './position-dialog.js';
import * as homeSave from './home-save.js';
import * as home from './home.js';
import * as settings from './settings.js';
import * as offers from './offers.js';
import * as training from './training.js';
import * as tabiyaPanel from './tabiya-panel.js';
import * as tutorPanel from './tutor-panel.js';
import * as recognize from './recognize.js';
import * as books from './books.js';
import * as settingsDb from './settings-db.js';
import * as settingsEngines from './settings-engines.js';
import * as puzzleImport from './puzzle-import.js';
import * as puzzles from './puzzles.js';
import * as tutorForm from './tutor-form.js';
import * as structureEditor from './structure-editor.js';
import * as admin from './admin.js';
import * as adminTabiyas from './admin-tabiyas.js';
import * as adminReport from './admin-report.js';
import * as frame from './frame.js';

// Each view sets itself up, in the order the modules load.
const views = [
  engineSettings, homeBoard, jobDialog, frame, openPgn, analysis, sidePanel, explorer, gameList, positionPane,
  play, positionDialog, homeSave, home, settings, offers, training, tutorPanel, recognize, books, settingsDb,
  settingsEngines, puzzleImport, puzzles, adminTabiyas, structureEditor, admin, adminReport,
];
for (const view of views) view.mount();

const hook = {};
const modules = [
  api, shell, nag, board, nav, liveEval, engineSettings, evalInspector, homeBoard, homeNotation, jobDialog, openPgn, saveGame, analysis,
  sidePanel, explorer, gameList, positionPane, play, positionDialog, homeSave, home, settings, offers,
  training, tabiyaPanel, tutorPanel, recognize, books, settingsDb, settingsEngines, puzzleImport,
  puzzles, tutorForm, structureEditor, admin, adminTabiyas, adminReport, frame,
];
for (const module of modules) {
  for (const name of Object.keys(module)) {
    if (name === 'mount' || name === 'apiGet' || name === 'apiPost') continue; // mount: called above; the two calls: below
    Object.defineProperty(hook, name, { get: () => module[name], enumerable: true });
  }
}
// A test may put its own function in place of the two calls, to watch or
// hold them (it reads the current one to pass calls on).
for (const [name, key] of [['apiGet', 'get'], ['apiPost', 'post']]) {
  Object.defineProperty(hook, name, {
    get: () => api.calls[key],
    set: (fn) => {
      api.calls[key] = fn;
    },
    enumerable: true,
  });
}
Object.defineProperty(window, '__marolinPage', { value: Object.freeze(hook) });

document.querySelector('main').classList.add('at-home');
frame.waitForDatabase();
sidePanel.installFitSidePanel();
frame.setupResizers();
if (innerWidth < frame.NARROW_PX) {
  // On a phone the side panel's tab row sits under the board, once.
  const row = shell.$('tabHeaderRow');
  const col = shell.$('homeBoardWrap') ? shell.$('homeBoardWrap').closest('.col') : null;
  if (row && col) col.appendChild(row);
}
