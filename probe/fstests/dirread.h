// The directory-read and rename tests.
#pragma once

#include "probe.h"

// Each test has a run function; only some also take a setup or a report step.
void readdir_setup();
void readdir_run();
void readdir_report(ElapsedTime &elapsed);
void seekdir_setup();
void seekdir_run();
void rexist_run();
void rename2_setup();
void rename2_run();
void rename2_report(ElapsedTime &elapsed);
