// Small helpers for media streams and for groups of operations, shared by
// the parts of the voice engine. They know nothing of the engine itself.

export function stopTracks(stream) {
  for (const track of stream.getTracks()) track.stop();
}

export function firstAudioTrack(stream) {
  return stream?.getAudioTracks()[0] ?? null;
}

// Waits for every operation, then fails with the first failure in list order,
// so that nothing is still under way when the caller hears of it.
export async function settleAll(operations) {
  const outcomes = await Promise.allSettled(operations);
  const failure = outcomes.find((outcome) => outcome.status === 'rejected');
  if (failure) throw failure.reason;
}
