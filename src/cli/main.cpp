// The program's entry point; everything happens in run_program.
#include <clocale>

#include "cli/program.h"
#include "platform/host.h"
#include "platform/interrupt.h"

using namespace quivane;

int main(int argc, char** argv) {
    // Only the character type: it tells whether the host speaks UTF-8. The
    // rest (messages, dates, collation) stays in the C locale.
    setlocale(LC_CTYPE, "");
    // Without its standard descriptors the program would write its messages
    // into whatever file it opened next, a medium among them.
    if (host_protect_standard_descriptors() != 0) return 1;
    int status = run_program(argc, argv);
    die_by_interrupt_signal();
    return status;
}
