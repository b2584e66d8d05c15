// The books, the training and the puzzles in the screenshot walk
// (helpers/legibility.js).
require('./helpers/legibility').walkPart('books-training-puzzles', 'the books, the training and the puzzles');
