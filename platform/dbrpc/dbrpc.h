/* The database RPC library: its version line. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void libzelmodbrpc_print_verid(void);

#ifdef __cplusplus
}
#endif
