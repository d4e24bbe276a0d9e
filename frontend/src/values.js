// Reading values that came from outside (the server, storage) without
// trusting their shape: a wrong type reads as empty. It knows nothing else.

export const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const listOf = (value) => (Array.isArray(value) ? value : []);
export const textOf = (value) => (value === undefined || value === null ? '' : String(value));

// What an error says, whatever was thrown.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message) return error.message;
  return String(error);
}
