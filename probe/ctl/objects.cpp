// The object and VOB queries: extended stat, VOB information by pathname,
// UUID, family OID and in turn, revision ID strings and pool maps.
#include "objects.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "ctl.h"
#include "ks.h"
#include "records.h"

keln_handle probe_root_open(int kind)
{
    int status = 0;
    keln_handle handle = kind < 0 ? keln_view_root_open(&status) : keln_view_root_open_type(kind, &status);
    if (handle == 0)
        probe_fatal(status, "keln view root open failed");
    return handle;
}

void probe_root_close(int kind, keln_handle handle)
{
    if (kind < 0)
        keln_view_root_close(handle);
    else
        keln_view_root_close_type(kind, handle);
}

const char *probe_required_target(const char *message)
{
    if (settings.target == nullptr)
        probe_fatal(0, "%s", message);
    return settings.target;
}

std::string probe_interpreter()
{
    const char *interpreter = sysutl_command_interpreter();
    if (sysutl_enter_nested_run() != 0)
        probe_fatal(0, "%d runs of a command interpreter nest already: \"%s\" runs kelnprobe again",
                    (int)SYSUTL_MAX_NESTED_RUNS, interpreter);
    std::string quoted = "'";
    for (const char *at = interpreter; *at; at++)
        quoted += *at == '\'' ? std::string("'\\''") : std::string(1, *at);
    return quoted + "'";
}

// ---- xstat -------------------------------------------------------------------

static XStat xstat_record;
alignas(VStat) static unsigned char vstat_buffer[224];
static VStat *const vstat_owned = reinterpret_cast<VStat *>(vstat_buffer);
static Vfh vfh_record;
static int32_t trashed_count;

void xstat_setup()
{
    probe_required_target("pathname required");
    memset(&vfh_record, 0, sizeof vfh_record);
    probe_announce();
}

// The VStat address is set before every call: a driver that moved it in
// one run is never handed the moved address in the next.
void xstat_run()
{
    settings.calls_per_iteration = 3;
    keln_handle handle = probe_root_open(-1);
    xstat_record.vstat = vstat_owned;
    int status = ctl_xstat(handle, settings.lookup_flags, settings.target, &xstat_record);
    if (status != 0)
        probe_fatal(status, "xstat '%s' failed", settings.target);
    ctl_get_vfh(handle, settings.lookup_flags, settings.target, &vfh_record);
    probe_root_close(-1, handle);
    if (xstat_record.vstat != vstat_owned) {
        probe_error(0, "xstat ioctl trashed vstat ptr (%" PRIxPTR " to %" PRIxPTR ")", (uintptr_t)vstat_owned,
                    (uintptr_t)xstat_record.vstat);
        trashed_count++;
    }
}

// Prints from the buffer this probe owns, whatever address the driver left.
void xstat_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        XStat shown = xstat_record;
        shown.vstat = vstat_owned;
        printf("\tpname:     %s\n", settings.target);
        print_xstat("\t", &shown);
        print_vfh("\t", &vfh_record);
    }
    if (trashed_count != 0)
        probe_fatal(0, "xstat failed!");
    probe_report_calls(elapsed);
}

// ---- VOB information ---------------------------------------------------------

static VobInfo vob_record, vob_list_record;

char *probe_text_buffer(size_t size)
{
    char *buffer = static_cast<char *>(stg_malloc(size));
    if (buffer == nullptr)
        probe_fatal(0, "out of memory");
    buffer[0] = '\0';
    return buffer;
}

static void prepare_vobinfo(VobInfo &info)
{
    for (strbuf *out : {&info.mnt_path, &info.spath, &info.host, &info.host_pname})
        *out = {probe_text_buffer(1024), 0, 1024};
}

static void free_vobinfo(VobInfo &info)
{
    for (strbuf *out : {&info.mnt_path, &info.spath, &info.host, &info.host_pname}) {
        stg_free(out->ptr);
        *out = {nullptr, 0, 0};
    }
}

void getvob_setup()
{
    probe_required_target("pathname required");
    prepare_vobinfo(vob_record);
}

void getvobuuid_setup()
{
    probe_required_target("vob uuid required");
    prepare_vobinfo(vob_record);
}

void getvoboid_setup()
{
    probe_required_target("vob family oid required");
    prepare_vobinfo(vob_record);
}

// The pathname query: the pair made for it is released once the answer is in,
// so repeated runs hold none.
static void query_by_pathname(keln_handle handle)
{
    int status = ctl_get_vobinfo_by_pathname(handle, settings.lookup_flags, settings.target, &vob_record);
    pnpair_release(&vob_record.query.pair);
    if (status != 0)
        probe_fatal(status, "get vobinfo '%s' failed", settings.target);
}

void getvob_run()
{
    settings.calls_per_iteration = 4;
    keln_handle handle = probe_root_open(-1);
    query_by_pathname(handle);
    probe_root_close(-1, handle);
}

void getvobuuid_run()
{
    settings.calls_per_iteration = 4;
    tbs_uuid_t uuid;
    int status = tbs_str_to_uuid(settings.target, &uuid);
    if (status != 0)
        probe_fatal(status, "error in uuid %s", settings.target);
    keln_handle handle = probe_root_open(-1);
    status = ctl_get_vobinfo_by_uuid(handle, &uuid, &vob_record);
    if (status != 0)
        probe_fatal(status, "get vobinfo '%s' failed", settings.target);
    probe_root_close(-1, handle);
}

void getvoboid_run()
{
    settings.calls_per_iteration = 4;
    tbs_oid_t oid;
    int status = tbs_str_to_oid(settings.target, &oid);
    if (status != 0)
        probe_fatal(status, "error in oid %s", settings.target);
    keln_handle handle = probe_root_open(-1);
    status = ctl_get_vobinfo_by_family_oid(handle, &oid, &vob_record);
    if (status != 0)
        probe_fatal(status, "get vobinfo_oid '%s' failed", settings.target);
    probe_root_close(-1, handle);
}

void getvob_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\tVOB info:\n");
        print_vobinfo("\t\t", &vob_record);
    }
    probe_report_calls(elapsed);
}

void getvoblist_setup() { prepare_vobinfo(vob_list_record); }

// Every VOB in turn until the driver says there is none left. A driver that
// answers without moving the cursor would hand back the same VOB for ever:
// that ends the run.
void getvoblist_run()
{
    settings.calls_per_iteration = 4;
    uint32_t cursor = 0;
    keln_handle handle = probe_root_open(-1);
    for (;;) {
        uint32_t before = cursor;
        int status = ctl_get_next_vobinfo(handle, &vob_list_record, &cursor);
        if (status == TBS_ST_NOT_FOUND)
            break;
        if (status != 0)
            probe_fatal(status, "get vobinfo for next vob failed");
        if (cursor == before)
            probe_fatal(0, "get vobinfo for next vob did not advance the cursor");
        if (!settings.silent) {
            printf("\tVOB info:\n");
            print_vobinfo("\t\t", &vob_list_record);
        }
    }
    probe_root_close(-1, handle);
}

void getvoblist_report(ElapsedTime &elapsed)
{
    free_vobinfo(vob_list_record);
    probe_report_calls(elapsed);
}

// ---- revision ID strings -------------------------------------------------------

using IdRequest = int (*)(keln_handle, strbuf *);
static IdRequest id_request;
static char id_text[1024];
static strbuf id_record;

static void getid_setup(IdRequest request)
{
    id_request = request;
    id_text[0] = '1';
    probe_announce();
}

void getrcsid_setup() { getid_setup(ctl_get_rcsid); }
void getsccsid_setup() { getid_setup(ctl_get_sccsid); }

struct IdStep {
    bool buffer;
    uint32_t len, maxlen;
    int expected;
    const char *failed;
    int guard;   // the byte that must still hold '1', or -1
    const char *trashed;
};

static const IdStep id_steps[] = {
    {false, 0, 0, 0, "getid null strbuf failed", 0, "getid null strbuf trashed buffer"},
    {false, 0, 1024, 0, "getid null strbuf ptr w/len = 1024 failed", 0, "getid null strbuf w/len trashed buffer"},
    {true, 1024, 0, 0, "getid strbuf zero maxlen failed", 0, "getid strbuf zero maxlen trashed buffer"},
    {true, 1024, 2, TBS_ST_EINVAL, "getid strbuf short maxlen did not return TBS_ST_EINVAL", 2,
     "getid strbuf short maxlen trashed buffer"},
    {true, 1024, 1024, 0, "getid failed", -1, nullptr},
};

// Five requests per run, between the open and the close. The guard byte is
// set afresh in every run, since the last request fills the buffer.
void getid_run()
{
    settings.calls_per_iteration = 7;
    id_text[0] = '1';
    keln_handle handle = probe_root_open(-1);
    for (const IdStep &step : id_steps) {
        if (step.guard == 2)
            id_text[2] = '1';
        id_record = {step.buffer ? id_text : nullptr, step.len, step.maxlen};
        int status = id_request(handle, &id_record);
        if (status != step.expected)
            probe_fatal(status, "%s", step.failed);
        if (step.guard >= 0 && id_text[step.guard] != '1')
            probe_fatal(0, "%s", step.trashed);
    }
    probe_root_close(-1, handle);
}

// The driver may fill the buffer to the brim without a terminator: the text
// printed is at most what the buffer holds.
void getid_report(ElapsedTime &elapsed)
{
    if (!settings.silent)
        printf("%.*s\n", (int)strnlen(id_text, sizeof id_text), id_text);
    probe_report_calls(elapsed);
}

// ---- pool maps -------------------------------------------------------------------

static PoolMapsRecord pool_record;
static uint32_t pool_room;   // entries in each array

static void free_pool_maps()
{
    for (uint32_t i = 0; i < pool_room; i++) {
        stg_free(pool_record.patterns[i].ptr);
        stg_free(pool_record.replacements[i].ptr);
    }
    stg_free(pool_record.patterns);
    stg_free(pool_record.replacements);
    pool_record.patterns = nullptr;
    pool_record.replacements = nullptr;
    pool_room = 0;
}

// An array of `count` strbufs over 1024-byte buffers; null when memory runs out.
static strbuf *text_array(uint32_t count)
{
    if (static_cast<size_t>(count) > SIZE_MAX / sizeof(strbuf)) // only a 32-bit size_t can overflow
        return nullptr;
    strbuf *array = static_cast<strbuf *>(stg_malloc(count * sizeof(strbuf)));
    if (array == nullptr)
        return nullptr;
    memset(array, 0, count * sizeof(strbuf));
    for (uint32_t i = 0; i < count; i++) {
        char *buffer = static_cast<char *>(stg_malloc(1024));
        if (buffer == nullptr) {
            for (uint32_t j = 0; j < i; j++)
                stg_free(array[j].ptr);
            stg_free(array);
            return nullptr;
        }
        buffer[0] = '\0';
        array[i] = {buffer, 0, 1024};
    }
    return array;
}

void pooldata_setup()
{
    probe_required_target("pathname required");
    prepare_vobinfo(vob_record);
    pool_record.count = 0;
    pool_record.patterns = nullptr;
    pool_record.replacements = nullptr;
}

static void get_pool_maps(keln_handle handle)
{
    int status = ctl_get_poolmaps(handle, &pool_record);
    if (status != 0)
        probe_fatal(status, "ioctl get_pooldata '%s' failed", settings.target);
}

// Each run asks for the count, then for that many maps into arrays of that
// size; what the previous run held is freed first.
void pooldata_run()
{
    settings.calls_per_iteration = 4;
    keln_handle handle = probe_root_open(-1);
    query_by_pathname(handle);
    free_pool_maps();
    pool_record.vob_uuid = vob_record.uuid;
    pool_record.count = 0;
    get_pool_maps(handle);
    if (pool_record.count > 0) {
        uint32_t count = pool_record.count;
        pool_record.patterns = text_array(count);
        if (pool_record.patterns == nullptr)
            probe_fatal(0, "Nothing was mallocated in patterns.\n");
        pool_record.replacements = text_array(count);
        if (pool_record.replacements == nullptr)
            probe_fatal(0, "Nothing was mallocated in replacements.\n");
        pool_room = count;
        get_pool_maps(handle);
    }
    probe_root_close(-1, handle);
}

// The driver's count may have grown since the arrays were made: only the
// maps that fitted are printed.
void pooldata_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("Map count:    %d\n", (int32_t)pool_record.count);
        if ((int32_t)pool_record.count < 1) {
            fflush(stdout);
            fputs("No poolmaps to print out.\n", stderr);
        }
        uint32_t shown = pool_record.count < pool_room ? pool_record.count : pool_room;
        for (uint32_t i = 0; i < shown; i++) {
            printf("Patterns:     %.1024s\n", pool_record.patterns[i].ptr);
            printf("Replacements: %.1024s\n", pool_record.replacements[i].ptr);
        }
    }
    free_pool_maps();
    pnpair_release(&vob_record.query.pair);
    probe_report_calls(elapsed);
}
