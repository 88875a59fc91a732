// The printed forms of the driver's control records, and the object-type
// (mtype) names. Every printer writes `prefix` before each line it prints.
#pragma once

#include <stdint.h>

#include "keln.h"

void print_vfh(const char *prefix, const Vfh *vfh);
void print_vobinfo(const char *prefix, const VobInfo *info);
void print_viewinfo(const char *prefix, const ViewInfo *info);
void print_fstat(const char *prefix, const FStat *fstat);
void print_vstat(const char *prefix, const VStat *vstat);
// The record must not be null; the VStat printed is the one it points to.
void print_xstat(const char *prefix, const XStat *xstat);

// Display name of an object type; "Unknown mtype" for one without a name.
const char *mtype_name(uint32_t mtype);
// The type a parse name or a decimal number gives; ends the run when the
// text is neither.
int32_t mtype_parse(const char *text);
