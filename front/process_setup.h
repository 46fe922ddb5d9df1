// Process-wide set-up of the tarvek program: standard descriptors that are
// never taken by the run's files, writes to a closed pipe that fail instead
// of ending the process, and signals that remove the run's temporary index
// before they end it.
#ifndef TARVEK_PROCESS_SETUP_H
#define TARVEK_PROCESS_SETUP_H

#include "tarvek/tarvek.h"

// Opens the null device onto each of the descriptors 0, 1 and 2 that is
// closed, so that no file the run opens takes its place. `stdout_was_closed`
// tells whether descriptor 1 was. False when the null device cannot be had.
bool open_standard_descriptors(bool& stdout_was_closed);

// Makes a write to a pipe that nobody reads fail with an error, rather than
// end the process.
void ignore_broken_pipes();

// Catches the signals that end a process from outside (hangup, interrupt,
// quit, termination, the CPU time and file size limits), but for those the
// process was started ignoring. The handler removes the temporary file that
// the hooks of temp_file_removal() last named, then ends the process by the
// same signal, with its usual status.
void catch_stop_signals();

// Hooks for a build run that keep the name of its temporary file where the
// handler finds it, the caught signals held while the name changes. Once the
// temporary file is gone (the index renamed into place, or the run failed)
// the signals stay held: a signal that comes after the commit waits, and the
// run ends as completed.
tarvek_temp_hooks temp_file_removal();

// Lets the signals that the hooks still hold take effect: for a run that
// failed, which a signal then ends as it would have before.
void release_held_signals();

#endif
