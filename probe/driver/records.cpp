// The printed forms of the driver's control records, and the object-type names.
#include "records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ks.h"
#include "probe.h"
#include "tbs.h"

// Shown in place of a calendar time when the seconds cannot be converted.
static const char BAD_TIME[] = "(time not convertible)\n";

// The calendar form of 32-bit seconds, widened with their sign: the fixed
// 24-character local time and its line end.
static const char *time_text(int32_t seconds, char *buffer)
{
    time_t when = (time_t)seconds;
    // ctime_r writes into the caller's buffer, which both callers here size at 64 bytes; when it
    // returns null, the fixed BAD_TIME text is shown in place of a date.
    if (ctime_r(&when, buffer) == nullptr)
        return BAD_TIME;
    return buffer;
}

// Both wrappers hand back what the tbs converter returns. Each printer reuses one text buffer for
// every id, so every result is printed before the next conversion overwrites it.
static const char *oid_text(const tbs_oid_t &oid, char *buffer) { return tbs_oid_to_str(&oid, buffer); }
static const char *uuid_text(const tbs_uuid_t &uuid, char *buffer) { return tbs_uuid_to_str(&uuid, buffer); }

// A driver text is printed as "%.*s" with these two: at most `maxlen` bytes,
// so a text the driver left without a terminator is never read past its
// buffer; a null pointer prints as the empty text.
static int text_width(const strbuf &text) { return text.ptr != nullptr ? (int)strnlen(text.ptr, text.maxlen) : 0; }
static const char *text_chars(const strbuf &text) { return text.ptr != nullptr ? text.ptr : ""; }

void print_vfh(const char *prefix, const Vfh *vfh)
{
    char text[TBS_ID_TEXT_SIZE];
    // The prefix goes out before the null check, so the null notice still sits on a prefixed line.
    fputs(prefix, stdout);
    if (vfh == nullptr) {
        printf("(Null vfh ptr)\n");
        return;
    }
    // The handle prints as its UUID text, then its four words in hex, separated by dots; for
    // example, words 1, 2, 10 and 0 print as 1.2.a.0.
    printf("vfh:     %s %x.%x.%x.%x\n", uuid_text(vfh->uuid, text), vfh->words[0], vfh->words[1], vfh->words[2],
           vfh->words[3]);
}

// The two lines the VOB and view printers share, each after the prefix.
static void print_host_and_spath(const char *prefix, const strbuf &host, const strbuf &host_pname, const strbuf &spath)
{
    fputs(prefix, stdout);
    // Host and pname share one line, joined by a colon. Each text is bounded by its own maxlen, so
    // two null texts print as "Host:pname = :".
    printf("Host:pname = %.*s:%.*s\n", text_width(host), text_chars(host), text_width(host_pname),
           text_chars(host_pname));
    fputs(prefix, stdout);
    printf("Spath      = %.*s\n", text_width(spath), text_chars(spath));
}

void print_vobinfo(const char *prefix, const VobInfo *info)
{
    char text[TBS_ID_TEXT_SIZE];
    fputs(prefix, stdout);
    if (info == nullptr) {
        printf("(Null vobinfo ptr)\n");
        return;
    }
    // The mount path follows the prefix printed above the null check; the shared helper then
    // writes its own prefix before each of its two lines.
    printf("Mnt path   = %.*s\n", text_width(info->mnt_path), text_chars(info->mnt_path));
    print_host_and_spath(prefix, info->host, info->host_pname, info->spath);
    fputs(prefix, stdout);
    // The oid and the uuid use the same buffer in turn; each printf has consumed the text before
    // the next conversion writes over it.
    printf("Oid        = %s\n", oid_text(info->oid, text));
    fputs(prefix, stdout);
    printf("Uuid       = %s\n", uuid_text(info->uuid, text));
}

void print_viewinfo(const char *prefix, const ViewInfo *info)
{
    char text[TBS_ID_TEXT_SIZE];
    fputs(prefix, stdout);
    if (info == nullptr) {
        printf("(Null viewinfo ptr)");
        return;
    }
    // As in the VOB printer, the first line relies on the prefix written before the null check.
    printf("View name  = %.*s\n", text_width(info->view_name), text_chars(info->view_name));
    print_host_and_spath(prefix, info->host, info->host_pname, info->spath);
    fputs(prefix, stdout);
    printf("Uuid       = %s\n", uuid_text(info->uuid, text));
}

static const char *fstat_type_name(uint32_t type)
{
    static const char *const names[] = {"(Null)\n", "(Reg)\n", "(Dir)\n", "(Block special)\n",
                                        "(Char special)\n", "(Symlink)\n", "(Fifo)\n"};
    // Each name carries its own line end, because the type line ends with the name. A type of 7 or
    // more gets a bare line end, so the line still closes.
    return type < sizeof names / sizeof names[0] ? names[type] : "\n";
}

static void print_time(const char *prefix, const char *label, const KelnTime &time)
{
    char text[64];
    fputs(prefix, stdout);
    // The seconds print in hex after "0x" and the microseconds in hex without it; then the
    // calendar text, whose own line end closes the line. For example, sec 0x10 and usec 0x5 print
    // "0x10.5" before the date.
    printf("%s0x%x.%x\t%s", label, (uint32_t)time.sec, time.usec, time_text(time.sec, text));
}

void print_fstat(const char *prefix, const FStat *fstat)
{
    char sid[CREDUTL_SID_TEXT_SIZE];
    fputs(prefix, stdout);
    if (fstat == nullptr) {
        printf("(Null fstat ptr)\n");
        return;
    }
    // The type prints as a signed number, then its bracketed name, which supplies the line end.
    printf("type:    %d\t%s", (int32_t)fstat->type, fstat_type_name(fstat->type));
    fputs(prefix, stdout);
    printf("mode:    0%o\n", fstat->mode);
    fputs(prefix, stdout);
    printf("nlink:   %d\n", (int32_t)fstat->nlink);
    fputs(prefix, stdout);
    printf("nlink:   %d\n", (int32_t)fstat->nlink2);
    fputs(prefix, stdout);
    printf("%s: %s", "UID", credutl_sid_to_str(fstat->owner, sid));
    fputs(prefix, stdout);
    printf("%s: %s", "GID", credutl_sid_to_str(fstat->group, sid));
    fputs(prefix, stdout);
    // The size is cut to its low 32 bits and printed as signed, so a size of 2^32 + 5 prints as 5
    // and 0xFFFFFFFF prints as -1.
    printf("size:    %d\n", (int32_t)(uint32_t)fstat->size);
    fputs(prefix, stdout);
    // The node id prints twice: in hex, then the same bits as a signed decimal.
    printf("nodeid:  0x%x (%d)\n", fstat->nodeid, (int32_t)fstat->nodeid);
    print_time(prefix, "xtime:   ", fstat->xtime);
    print_time(prefix, "atime:   ", fstat->atime);
    print_time(prefix, "mtime:   ", fstat->mtime);
    print_time(prefix, "ctime:   ", fstat->ctime);
}

// The nested record's printer writes the prefix before its own first line,
// so every line carries the prefix once.
void print_vstat(const char *prefix, const VStat *vstat)
{
    char text[TBS_ID_TEXT_SIZE];
    fputs(prefix, stdout);
    if (vstat == nullptr) {
        printf("(Null vstat ptr)\n");
        return;
    }
    printf("elem oid:  %s\n", oid_text(vstat->elem_oid, text));
    fputs(prefix, stdout);
    printf("vers oid:  %s\n", oid_text(vstat->vers_oid, text));
    fputs(prefix, stdout);
    printf("mtype:     %d (%s)\n", (int32_t)vstat->mtype, mtype_name(vstat->mtype));
    fputs(prefix, stdout);
    // A zero second skips the calendar conversion and prints as the plain text "0.0", whatever the
    // microseconds hold.
    if (vstat->vob_event.sec != 0) {
        char when[64];
        printf("vob event: %x.%x \t%s", (uint32_t)vstat->vob_event.sec, vstat->vob_event.usec,
               time_text(vstat->vob_event.sec, when));
    } else {
        printf("vob event: 0.0\n");
    }
    print_fstat(prefix, &vstat->fstat);
}

void print_xstat(const char *prefix, const XStat *xstat)
{
    char text[TBS_ID_TEXT_SIZE];
    fputs(prefix, stdout);
    printf("vob oid:   %s\n", oid_text(xstat->vob_oid, text));
    fputs(prefix, stdout);
    // The next fputs closes this line, adding "@@" first when atat_flag is nonzero.
    printf("view_uuid: %s", uuid_text(xstat->view_uuid, text));
    fputs(xstat->atat_flag != 0 ? "@@\n" : "\n", stdout);
    fputs(prefix, stdout);
    // Only the XMODE_AUDITED bit is named; any other bits show only in the hex value.
    printf("xmode:     0x%x %s\n", xstat->xmode, (xstat->xmode & XMODE_AUDITED) ? "(Audited)" : "");
    // The stored pointer is passed unchanged, so a null vstat prints the null notice.
    print_vstat(prefix, xstat->vstat);
}

// The table is indexed by mtype number, from 0 ("Null") to 34 ("Domain"). Entry 26 is itself
// "Unknown mtype", the same text returned for numbers past the end.
static const char *const display_names[] = {
    "Null", "Vob", "Nsdir_elem", "Nsdir_vers", "Tree_elem", "File_elem", "D.O. Version",
    "Symlink", "Version", "D.O.", "Hyperlink", "Branch", "Pool", "Elem_type",
    "Branch_type", "Attr_type", "Hlink_type", "Trigger_type", "Replica_type", "View_private", "Version_label_type",
    "ABO", "View_DO", "ABO_NLC", "Replica", "View_Db", "Unknown mtype", "Activity_type",
    "Activity", "State_type", "State", "Role", "User", "Checkpoint", "Domain",
};

const char *mtype_name(uint32_t mtype)
{
    // The comparison is unsigned, so any mtype from 35 up gives "Unknown mtype".
    return mtype < sizeof display_names / sizeof display_names[0] ? display_names[mtype] : "Unknown mtype";
}

struct ParseName {
    const char *text;
    int32_t mtype;
};

// These lower-case names cover 0 to 24 except 12, so "pool" and every type from 25 up can be
// parsed only as a number. Some names differ from the display names; for example, "label_type"
// here is "Version_label_type" there.
static const ParseName parse_names[] = {
    {"null", 0},          {"vob", 1},           {"nsdir_elem", 2},     {"nsdir_vers", 3},   {"tree_elem", 4},
    {"file_elem", 5},     {"do_version", 6},    {"symlink", 7},        {"version", 8},      {"do", 9},
    {"hyperlink", 10},    {"branch", 11},       {"elem_type", 13},     {"branch_type", 14}, {"attr_type", 15},
    {"hlink_type", 16},   {"trigger_type", 17}, {"replica_type", 18},  {"view_private", 19}, {"label_type", 20},
    {"abo", 21},          {"view_do", 22},      {"view_abo_nlc", 23},  {"replica", 24},
};

int32_t mtype_parse(const char *text)
{
    // A missing operand ends the run, with no status text.
    if (text == nullptr)
        probe_fatal(0, "mtype required");
    // Names are matched exactly and case-sensitively, and they are tried before any number.
    for (const ParseName &name : parse_names)
        if (strcmp(text, name.text) == 0)
            return name.mtype;
    // A decimal number as "%d" reads it: leading blanks and a sign allowed,
    // what follows the digits ignored, the value kept in 32 bits.
    char *end;
    long long number = strtoll(text, &end, 10);
    // Some digits must be read for the text to count as a number. For example, "  -1x" gives -1,
    // and "4294967297" keeps its low 32 bits and gives 1.
    if (end != text)
        return (int32_t)(uint32_t)number;
    // A text with no leading number and no exact name, such as "Vob", ends the run.
    probe_fatal(0, "invalid mtype %s", text);
}
