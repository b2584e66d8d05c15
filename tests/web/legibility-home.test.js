// Home's panes in the screenshot walk (helpers/legibility.js).
require('./helpers/legibility').walkPart('home', "Home's panes");
