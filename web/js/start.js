// Start-up, after every view has been set up: the load screen waits for the
// database while the page takes its sizes.

document.querySelector('main').classList.add('at-home');
waitForDatabase();
installFitSidePanel();
setupResizers();
if (innerWidth < NARROW_PX) {
  // On a phone the side panel's tab row sits under the board, once.
  const row = $('tabHeaderRow');
  const col = $('homeBoardWrap') ? $('homeBoardWrap').closest('.col') : null;
  if (row && col) col.appendChild(row);
}
