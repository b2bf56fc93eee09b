/*
 * Hands the command line to status::status_main and returns its result as the exit code.
 */
#include "tools/status/status.h"

int main(int argc, char** argv) { return status::status_main(argc, argv); }
