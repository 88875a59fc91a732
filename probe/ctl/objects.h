// The object and VOB queries, and the view root that every probe opens.
#pragma once

#include "keln.h"
#include "probe.h"

// Opens the default view root (kind -1) or the root of `kind`; a failed
// open ends the run. Close with the same kind.
keln_handle probe_root_open(int kind);
void probe_root_close(int kind, keln_handle handle);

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
