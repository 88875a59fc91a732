// The statfs and access tests.
#pragma once

#include "probe.h"

void statfs_setup();
void statfs_run();
void statfs_report(ElapsedTime &elapsed);
void access_setup();
void access_run();
