// The hard-link, symbolic-link and cross-directory tests.
#pragma once

#include "probe.h"

void link_run();
void symlink_run();
void xdev_setup();
void xdev_run();
void xdev_report(ElapsedTime &elapsed);
