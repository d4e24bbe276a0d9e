// The chat protocol's limits as the page enforces them: the same numbers the
// server holds to, in one place (a page test compares them with the server's
// headers). It knows nothing of the DOM; index.html repeats the field lengths
// as `maxlength`, so the fields limit typing before any script runs, and
// FIELD_LENGTHS says which field carries which limit.

export const LIMITS = Object.freeze({
  // UTF-16 code units, which is also what a field's maxlength counts.
  messageLength: 2000,
  // Names of people and channels.
  nameLength: 32,
  // People one call may ring at once.
  callTargets: 7,
  // Messages a room's history holds.
  historyLength: 100,
  // Older messages one page of a room's history brings.
  olderPage: 50,
});

// Field id -> the limit its maxlength carries.
export const FIELD_LENGTHS = Object.freeze({
  'draft': 'messageLength',
  'login-name': 'nameLength',
  'new-name': 'nameLength',
  'name-input': 'nameLength',
});
