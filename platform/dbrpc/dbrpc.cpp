// The version line of the database RPC library.
#include "dbrpc.h"

#include "ks.h"

extern "C" void libzelmodbrpc_print_verid(void) { ks_print_verid("libzelmodbrpc"); }
