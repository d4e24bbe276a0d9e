// Changing devices while on air: a new microphone or noise setting replaces
// the track every peer is sent, without renegotiating, and a new output
// device or volume applies to every voice. It knows nothing of the page's
// settings dialog; it works on the engine's capture, mesh and output.
import { TEXT } from '../texts.js';
import { stopTracks, firstAudioTrack } from './tracks.js';

export async function changeDevices(engine, prefs) {
  const old = engine.preferences();
  const { capture, output } = engine;
  // Listening only, no peer has a sender to take a new track without
  // renegotiating, so another microphone waits for the next time on air.
  const capturing = capture.stream && !capture.refusal;
  if (capturing && (prefs.input !== old.input || prefs.noise !== old.noise)) {
    if (!(await replaceMicrophone(engine, prefs))) return;
  }
  try {
    await output.retune(prefs);
  } catch (error) {
    // The platform names a missing output device NotFoundError, which the
    // page would show as a missing microphone.
    throw new Error(TEXT.outputUnavailable, { cause: error });
  }
}

// A capture that a stop or another start overtook is dropped; tells whether
// the engine is still on the same stay.
async function replaceMicrophone(engine, prefs) {
  const { capture, mesh } = engine;
  const epoch = engine.epoch;
  const stream = await capture.capture(prefs);
  if (epoch !== engine.epoch) {
    stopTracks(stream);
    return false;
  }
  const track = firstAudioTrack(stream);
  track.enabled = capture.live();

  try {
    await mesh.replaceTrack(track);
  } catch (error) {
    await mesh.replaceTrack(firstAudioTrack(capture.stream)).catch(() => {});
    stopTracks(stream);
    throw error;
  }
  if (epoch !== engine.epoch) {
    stopTracks(stream);
    return false;
  }
  capture.adopt(stream);
  // Peers created while the capture was pending were given the old track.
  await mesh.replaceTrack(track);
  return true;
}
