// How loud the page reads a voice. The microphone's meter reports its RMS
// times LEVEL_GAIN, so speech fills the meter; whoever compares the own
// level with the peers' divides it out again. It knows nothing of where a
// level comes from.
export const LEVEL_GAIN = 4;
