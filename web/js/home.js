// The Home view's record, joined from the modules that make up Home: its
// board and header (analysis.js), the game list, play against the engine
// and the save dialog. The frame and the other views reach Home through
// callView('home', …) with these names only.

import { registerView } from './shell.js';
import { homeOps } from './analysis.js';
import { gameListView } from './game-list.js';
import { homePlay } from './play.js';
import { saveDialog } from './home-save.js';

export let homeView;

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  homeView = {
    ensure: homeOps.ensure,
    refreshMoves: homeOps.refreshMoves,
    openFromSearch: homeOps.openFromSearch,
    goBack: homeOps.goBack,
    clearBack: homeOps.clearBack,
    reloadGames: gameListView.reloadGames,
    reloadDatabase: gameListView.reloadDatabase,
    showLoosePgn: gameListView.showLoosePgn,
    applySearch: gameListView.applySearch,
    playFrom(fen) {
      homeOps.ensure();
      homePlay.playFrom(fen);
    },
    refreshEngines: () => homePlay.loadEngines(),
    refreshSaveTargets: () => saveDialog.refreshTargets(),
  };
  registerView('home', homeView);
}
