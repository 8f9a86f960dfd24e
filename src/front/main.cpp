// The program's entry point; everything happens in run_program.
#include "front/program.h"

int main(int argc, char** argv) { return finish_standard_output(run_program(argc, argv)); }
