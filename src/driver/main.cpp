// Entry point: the run itself lives in run_program.
#include "driver/run.h"

int main(int argc, char** argv) { run_program(argc, argv); }
