/* The VOB library: its version line. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void libzelmovob_print_verid(void);

#ifdef __cplusplus
}
#endif
