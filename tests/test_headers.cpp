// Holds the test programs' shared precompiled header; no code of its own.
