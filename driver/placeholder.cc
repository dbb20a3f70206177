// Removed once the driver sources land.
