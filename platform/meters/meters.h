/* The metering library: how long a program and its regions ran. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct client_meters_region *client_meters_region_t;

/* 0 when metering of the program has started; `flags` must be 0. */
int client_meters_start_program(const char *name, int argc, char **argv, int flags);
client_meters_region_t client_meters_create_region(const char *name);
void client_meters_enter_region(client_meters_region_t region);
void client_meters_exit_region(client_meters_region_t region);
/* Ends metering: the program, its regions and their times go to the host's
 * "meters" journal. */
void client_meters_finish_program(void);
void libzelmoclient_meters_print_verid(void);

#ifdef __cplusplus
}
#endif
