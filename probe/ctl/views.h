// The view probes and view tags.
#pragma once

#include "probe.h"

void getview_setup();
void getview_run();
void getview_report(ElapsedTime &elapsed);

void getmisc_setup();
void getmisc_run();
void getmisc_report(ElapsedTime &elapsed);

void getprocview_setup();
void getprocview_run();
void getprocview_report(ElapsedTime &elapsed);

void setprocview_setup();
void setprocview_run();

void mktag_setup();
void mktag_run();
void rmtag_setup();
void rmtag_run();
void setview_setup();
void setview_run();
// The report of mktag and setview: the view server's address.
void address_report(ElapsedTime &elapsed);
