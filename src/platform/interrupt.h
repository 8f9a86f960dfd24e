// Interruption by the user. SIGINT, SIGTERM and SIGHUP only set a flag; the
// long loops of the commands test it at their safe points (between buffers
// of a copy, between operands, between directories of a walk), stop there
// and release the volume as at a normal end; once the state file is saved the
// program dies by the same signal, so that a shell loop or xargs stops too.
#pragma once

namespace quivane {

// Installs the handlers for the three signals: 0, or -1 with errno.
int install_interrupt_handlers();

// Whether one of the signals has arrived since the handlers were installed.
bool interrupted();

// After an interruption: restores the signal's default action and raises it,
// so the process ends by the signal. Returns only when nothing interrupted.
void die_by_interrupt_signal();

}  // namespace quivane
