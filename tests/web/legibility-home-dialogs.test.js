// Home's dialogs and its game shown in part in the screenshot walk
// (helpers/legibility.js).
require('./helpers/legibility').walkPart('home-dialogs', "Home's dialogs and its game shown in part");
