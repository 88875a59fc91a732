// credkeeper: registers and unregisters the caller's logon credentials and
// group-list order, dumps and flushes the logon-credential cache, and sets
// the primary group of every process of the caller's logon session.
#pragma once

#include <stdint.h>

#include "ks.h"

// The largest process list asked for: 1 GiB.
constexpr uint32_t CREDKEEPER_MAX_LIST = 1u << 30;

int credkeeper_set_primary_groups(void);
void credkeeper_print_entry(const logon_cred_entry *entry);
void credkeeper_dump(void);
void credkeeper_flush(void);
// The whole program: options, then the dump and the flush. Returns 0, or
// ends the process with 2 after the usage line.
int credkeeper_main(int argc, char **argv);
