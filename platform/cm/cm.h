/* The shared-tables library: tables that the processes of one build share. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cr_shared_tables *cr_tables;

/* Tables for builds in `dir`; `flags` must be 1 and the rest 0. A handle, or
 * 0 on failure. The tables live in the host state until destroyed. */
cr_tables cr_utl_create_shared_tables(int flags, const char *dir, int reserved1, int reserved2, int reserved3);
/* Destroys the tables and sets the handle to 0. */
void cr_utl_destroy_shared_tables(cr_tables *tables);
void libzelmocm_print_verid(void);

#ifdef __cplusplus
}
#endif
