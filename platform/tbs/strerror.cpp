// Texts of the versioned-object services' statuses, and the library's version line.
#include "tbs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ks.h"

extern "C" const char *tbs_strerror(int status)
{
    // The fixed texts are searched first, so a listed status such as 1083 keeps its own text even
    // inside the errno range.
    static const struct {
        int status;
        const char *text;
    } texts[] = {
        {0, "TBS ok"},
        {TBS_ST_ERROR, "TBS error"},
        {TBS_ST_NOT_FOUND, "TBS not found"},
        {TBS_ST_NOT_AN_OBJ, "TBS not an obj"},
        {TBS_ST_VIEW_ERROR, "TBS view error"},
        {1010, "TBS db error"},
        {TBS_ST_VOB_ERROR, "TBS vob error"},
        {TBS_ST_UNK_VOB, "TBS unk vob"},
        {TBS_ST_WRONG_VOB, "TBS wrong vob"},
        {TBS_ST_WRONG_VIEW, "TBS wrong view"},
        {1083, "TBS Unix: Too many levels of symbolic links"},
        {TBS_ST_ENAMETOOLONG, "TBS Unix: File name too long"},
        {1085, "TBS Unix: Directory not empty"},
        {1086, "TBS Unix: Disk quota exceeded"},
        {1087, "TBS Unix: Stale file handle"},
    };
    // This one static buffer holds the text of every unlisted status, and the next such call
    // overwrites it.
    static char text[128];
    // For example, 1052 prints "TBS Unix: " followed by strerror(2). Status 1050 itself, and any
    // status past 1050 + ERANGE, prints as "TBS status N".
    for (const auto &each : texts)
        if (each.status == status)
            return each.text;
    // The services number the classic errors from 1050 on, as errno does from 0.
    if (status > 1050 && status <= 1050 + ERANGE)
        snprintf(text, sizeof text, "TBS Unix: %s", strerror(status - 1050));
    else
        snprintf(text, sizeof text, "TBS status %d", status);
    return text;
}

extern "C" void libzelmotbs_print_verid(void) { ks_print_verid("libzelmotbs"); }
