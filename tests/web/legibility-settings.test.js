// The settings in the screenshot walk (helpers/legibility.js).
require('./helpers/legibility').walkPart('settings', 'the settings');
