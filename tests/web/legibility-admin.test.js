// The administration in the screenshot walk (helpers/legibility.js).
require('./helpers/legibility').walkPart('admin', 'the administration');
