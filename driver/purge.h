// One run of the purge: the options and the age argument, the cutoff, and the scan that deletes
// dead threads on a working copy of the index.
#pragma once

// Works in the current directory on msgbase.idx and msgbase.dat; returns the exit status (0 after
// a completed run, 1 when it refused the arguments, the clock, the library, the index, the data
// file or the replacement of the index). msgbase.idx is replaced only by a completed run that
// deleted something and was not a dry run (--dry-run). Prints only through the platform layer and
// leaves the library stopped.
int purge_main(int argc, char** argv);
