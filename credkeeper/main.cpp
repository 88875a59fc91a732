/*
 * Runs credkeeper_main and ends the process with its result through pfm_exit.
 */
#include "credkeeper.h"

int main(int argc, char **argv) { pfm_exit(credkeeper_main(argc, argv)); }
