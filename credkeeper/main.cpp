#include "credkeeper.h"

int main(int argc, char **argv) { return credkeeper_main(argc, argv); }
