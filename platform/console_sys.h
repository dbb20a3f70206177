// What each system does with the programs' standard output, under the portable console code.
// Internal to the platform layer.
#pragma once

#include <cstddef>

// Writes text to standard output where the system has a way of its own for a console (Windows:
// the wide-character call); false when it has none here, and the C runtime writes it.
bool plat_console_write(const char* text, size_t n);
