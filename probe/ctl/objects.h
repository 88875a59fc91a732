// The object and VOB queries, and the view root that every probe opens.
#pragma once

#include <stddef.h>

#include <string>

#include "keln.h"
#include "probe.h"

// Opens the default view root (kind -1) or the root of `kind`; a failed
// open ends the run. Close with the same kind.
keln_handle probe_root_open(int kind);
void probe_root_close(int kind, keln_handle handle);
// The operand; without one the run ends with `message`.
const char *probe_required_target(const char *message);
// An empty text buffer of `size` bytes; the run ends when there is no memory.
char *probe_text_buffer(size_t size);
// The command interpreter that a probe starts, quoted for the shell that
// system() starts, so that blanks and quotes in its pathname are taken as
// they are. A run nested in too many others ends here.
std::string probe_interpreter();

void xstat_setup();
void xstat_run();
void xstat_report(ElapsedTime &elapsed);

void getvob_setup();
void getvobuuid_setup();
void getvoboid_setup();
void getvob_run();
void getvobuuid_run();
void getvoboid_run();
void getvob_report(ElapsedTime &elapsed);

void getvoblist_setup();
void getvoblist_run();
void getvoblist_report(ElapsedTime &elapsed);

void getrcsid_setup();
void getsccsid_setup();
void getid_run();
void getid_report(ElapsedTime &elapsed);

void pooldata_setup();
void pooldata_run();
void pooldata_report(ElapsedTime &elapsed);
