// Removed once the tree builder lands.
