// Removed once the library sources land.
