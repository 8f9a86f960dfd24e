// Interruption by the user. SIGINT, SIGTERM and SIGHUP only set a flag; the
// long loops of the commands test it at their safe points (between buffers
// of a copy, between operands, between directories of a walk), stop there
// and release the volume as at a normal end.
#pragma once

// Installs the handlers for the three signals: 0, or -1 with errno.
int install_interrupt_handlers();

// Whether one of the signals has arrived since the handlers were installed.
bool interrupted();
