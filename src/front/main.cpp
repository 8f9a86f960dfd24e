// The program's entry point; everything happens in run_program.
#include "front/program.h"
#include "platform/host.h"

int main(int argc, char** argv) {
    // Without its standard descriptors the program would write its messages
    // into whatever file it opened next, a medium among them.
    if (host_protect_standard_descriptors() != 0) return 1;
    return finish_standard_output(run_program(argc, argv));
}
