// One run of the purge: the age argument, the cutoff, and the scan that deletes dead threads.
#pragma once

// Works in the current directory on msgbase.idx and msgbase.dat; returns the exit status (0 after
// a completed run, 1 when it refused the argument, the clock, the library, the index or the data
// file). Prints only through the platform layer and leaves the library stopped.
int purge_main(int argc, char** argv);
