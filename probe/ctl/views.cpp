// The view probes: the view behind a pathname, the view-tag directory and
// suffix, the process view, and making and removing view tags.
#include "views.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "ctl.h"
#include "host.h"
#include "ks.h"
#include "objects.h"
#include "records.h"
#include "testdir.h"
#include "view.h"

// The Windows sockets code for an address family that is not supported.
enum { WSAEAFNOSUPPORT = 10046 };

// ---- view information ------------------------------------------------------

static ViewInfo view_record;
// Holds the address from getview_run's second request. Each iteration overwrites it, so
// getview_report prints only the last one.
static ViewAddr view_addr;

// Gives view_record its own buffers from probe_text_buffer: 64 bytes for the view name and 1024
// for spath, host and host_pname, each with 0 and the buffer size as its other two values. It runs
// once in setup, before any request fills the record.
static void prepare_viewinfo()
{
    view_record.view_name = {probe_text_buffer(64), 0, 64};
    for (strbuf *out : {&view_record.spath, &view_record.host, &view_record.host_pname})
        *out = {probe_text_buffer(1024), 0, 1024};
}

// Shared by the getview and getprocview reports, so both print the same fields with the same
// two-tab indent.
static void print_view_block()
{
    printf("\tVIEW info:\n");
    print_viewinfo("\t\t", &view_record);
}

// The array reference ties the size passed to the buffer the caller gives, so sizeof yields 256
// and the text cannot run past it.
static const char *address_text(const ViewAddr &addr, char (&buffer)[256])
{
    return sysutl_sockaddr_to_str(&addr, sizeof buffer, buffer);
}

void getview_setup()
{
    // Ends the run when no pathname follows the options, before any buffer is prepared.
    probe_required_target("pathname required");
    prepare_viewinfo();
    probe_announce();
}

void getview_run()
{
    // Four calls per iteration: the open, the viewinfo and viewaddr requests, and the close.
    settings.calls_per_iteration = 4;
    keln_handle handle = probe_root_open(-1);
    int status = ctl_get_viewinfo(handle, settings.lookup_flags, settings.target, &view_record);
    // A failing request ends the whole run, so later iterations and the report never happen.
    if (status != 0)
        probe_fatal(status, "get viewinfo '%s' failed", settings.target);
    status = ctl_get_viewaddr(handle, settings.lookup_flags, settings.target, &view_addr);
    if (status != 0)
        probe_fatal(status, "get viewaddr '%s' failed", settings.target);
    probe_root_close(-1, handle);
}

void getview_report(ElapsedTime &elapsed)
{
    // Silent mode hides only the view details. The call timing is still reported.
    if (!settings.silent) {
        char text[256];
        print_view_block();
        printf("\t\tAddr       = %s\n", address_text(view_addr, text));
    }
    probe_report_calls(elapsed);
}

// ---- view-tag directory and suffix ------------------------------------------

static pnpair tag_dir;
// Eighty bytes; suffix_record gives this size as both of its sizes, and getmisc_report prints no
// more than it.
static char suffix_text[80];
static strbuf suffix_record;

void getmisc_setup()
{
    // The pathname half gets 1024 bytes with both sizes at 1024; objpn stays null with zero sizes.
    tag_dir.pn = {probe_text_buffer(1024), 1024, 1024};
    tag_dir.objpn = {nullptr, 0, 0};
    suffix_record = {suffix_text, sizeof suffix_text, sizeof suffix_text};
}

// Open, two requests, close.
void getmisc_run()
{
    settings.calls_per_iteration = 4;
    keln_handle handle = probe_root_open(-1);
    int status = ctl_get_viewtag_dir(handle, &tag_dir);
    if (status != 0)
        probe_fatal(status, "get viewtag dir failed");
    status = ctl_get_vxsuffix(handle, &suffix_record);
    if (status != 0)
        probe_fatal(status, "get vxsuffix failed");
    probe_root_close(-1, handle);
}

void getmisc_report(ElapsedTime &elapsed)
{
    // The precisions match the buffer sizes, so the printed text stays within them.
    printf("\tViewdir    = %.1024s\n", tag_dir.pn.ptr);
    printf("\tHM suffix  = %.80s\n", suffix_text);
    probe_report_calls(elapsed);
}

// ---- the process view ----------------------------------------------------------

void getprocview_setup()
{
    // Needs no operand: the request reads the process's own view.
    prepare_viewinfo();
    probe_announce();
}

void getprocview_run()
{
    // Three calls: open, procviewinfo request, close.
    settings.calls_per_iteration = 3;
    keln_handle handle = probe_root_open(-1);
    int status = ctl_get_procviewinfo(handle, &view_record);
    if (status != 0)
        probe_fatal(status, "get procviewinfo failed");
    probe_root_close(-1, handle);
}

void getprocview_report(ElapsedTime &elapsed)
{
    if (!settings.silent)
        print_view_block();
    probe_report_calls(elapsed);
}

// Points at settings.target itself. It is shared by setprocview, mktag (which copies it into its
// record), rmtag and setview.
static strbuf tag_record;
static std::string interpreter_command;

// The second value is the length without the terminator and the third counts it too: "dev" gives 3
// and 4. Every caller first checks the target with probe_required_target, so it is never null
// here.
static void fill_tag_record()
{
    uint32_t length = strlen(settings.target);
    tag_record = {const_cast<char *>(settings.target), length, length + 1};
}

void setprocview_setup()
{
    probe_required_target("tagname required");
    // Built once in setup, so each iteration reuses the same command, and a run nested too deep
    // ends before timing starts.
    interpreter_command = probe_interpreter();
    probe_announce();
    fill_tag_record();
    if (!settings.silent)
        printf("\tSetting current process view to '%s'\n", settings.target);
}

// Sets the process view, then runs the interpreter in it and waits for it.
void setprocview_run()
{
    settings.calls_per_iteration = 1;
    keln_handle handle = probe_root_open(-1);
    int status = ctl_set_procview(handle, &tag_record);
    if (status != 0)
        probe_fatal(status, "ioctl setprocview failed");
    // The root is closed before the interpreter starts, so no handle is open while it runs.
    probe_root_close(-1, handle);
    // Flushing first makes text already buffered appear before anything the interpreter writes to
    // the same output.
    fflush(stdout);
    // system() waits for the interpreter to exit, so the timed iteration includes the whole
    // interpreter session.
    int ignored = system(interpreter_command.c_str());   // its status is not looked at
    (void)ignored;
}

// ---- view tags ------------------------------------------------------------------

static ViewTagRecord tag_make_record;
// Filled from the view's config in mktag_setup and copied into tag_make_record.
static tbs_uuid_t tag_view_uuid;
static char tag_host[1024], tag_host_pname[1024];
// tag_server_addr comes from the view server in setup. tag_addr is filled per iteration by
// get_tag_addr in mktag and setview.
static ViewAddr tag_server_addr, tag_addr;
static char tag_pathname[1024];

// The tag's pathname under the root of the kind the run opens. A tag too
// long for it is refused before anything is asked of the driver.
static void build_tag_pathname()
{
    // The -r value chooses the auto view root. Any other kind uses view_root_path.
    const char *root = settings.view_root_kind == AUVWROOT ? host_auto_view_root_path() : view_root_path();
    int used = snprintf(tag_pathname, sizeof tag_pathname, "%s/%s", root, settings.target);
    // A result of 1024 or more means the text and its terminator did not fit: a 20-character root,
    // the slash and a 1003-character tag make 1024 and are refused.
    if (used < 0 || (size_t)used >= sizeof tag_pathname)
        probe_fatal(0, "tagname too long");
}

void mktag_setup()
{
    // The first operand is the tag name and the next name is the view storage pathname.
    probe_required_target("tagname required");
    const char *storage = probe_next_name();
    if (storage == nullptr)
        probe_fatal(0, "view storage pathname required");
    // Built before the config is read and the server is contacted, so a too-long tag fails before
    // either.
    build_tag_pathname();
    int status = view_read_config(storage, &tag_view_uuid, tag_host, sizeof tag_host, tag_host_pname,
                                  sizeof tag_host_pname);
    if (status != 0)
        probe_fatal(status, "unable to read view config");
    view_handle server;
    // The handle is only used to fetch the server address and is freed straight after.
    status = view_get_handle(storage, 0, &server);
    if (status != 0)
        probe_fatal(status, "view server not responding");
    view_get_addr(server, &tag_server_addr);
    view_free_handle(server);

    ViewTagRecord &record = tag_make_record;
    fill_tag_record();
    record.tag = tag_record;
    // The storage pair is released by address_report, which checks its pointer first.
    if (pnpair_init(storage, &record.storage) != 0)
        probe_fatal(-1, "absobjpn init '%s' failed", storage);
    // Host fields use the same length, length plus one layout as fill_tag_record.
    uint32_t host_length = strlen(tag_host), pname_length = strlen(tag_host_pname);
    record.host = {tag_host, host_length, host_length + 1};
    record.host_pname = {tag_host_pname, pname_length, pname_length + 1};
    record.uuid = tag_view_uuid;
    record.addr = tag_server_addr;

    if (!settings.silent) {
        char uuid[TBS_ID_TEXT_SIZE], addr[256];
        printf("\tVIEW info:\n");
        printf("\t\tSpath      = %s\n", storage);
        printf("\t\tHost:pname = %s:%s\n", tag_host, tag_host_pname);
        printf("\t\tUID        = %s\n", tbs_uuid_to_str(&tag_view_uuid, uuid));
        printf("\t\tAddr       = %s\n", address_text(tag_server_addr, addr));
    }
    // Announced only after every config read and server lookup has succeeded.
    probe_announce();
}

// Looks up the server address behind the new or chosen tag.
static void get_tag_addr(keln_handle handle)
{
    // Uses tag_pathname from setup, with the lookup flags set by -L and -i.
    int status = ctl_get_viewaddr(handle, settings.lookup_flags, tag_pathname, &tag_addr);
    if (status != 0)
        probe_fatal(status, "get_viewaddr '%s' failed", tag_pathname);
}

// A refusal is fatal whatever its sign: a negative result with the runtime's
// error number, a positive one with the driver's status.
void mktag_run()
{
    settings.calls_per_iteration = 4;
    // Taken once, so the root is opened and closed with the same kind.
    int kind = settings.view_root_kind;
    keln_handle handle = probe_root_open(kind);
    int status = ctl_mk_viewtag(handle, &tag_make_record);
    if (status != 0)
        probe_fatal(status < 0 ? errno : status, "ioctl mkviewtag failed");
    // Checks that the new tag resolves, through its pathname, to a server address.
    get_tag_addr(handle);
    probe_root_close(kind, handle);
}

// Set when the operand is exactly "all"; then tag_record is left unfilled and every tag is
// removed.
static bool remove_all;

void rmtag_setup()
{
    probe_required_target("tagname required");
    remove_all = strcmp(settings.target, "all") == 0;
    if (!remove_all)
        fill_tag_record();
    probe_announce();
}

void rmtag_run()
{
    settings.calls_per_iteration = 3;
    int kind = settings.view_root_kind;
    keln_handle handle = probe_root_open(kind);
    int status = remove_all ? ctl_rm_all_viewtags(handle) : ctl_rm_viewtag(handle, &tag_record);
    if (status != 0)
        probe_fatal(status, "rmviewtag '%s' failed", settings.target);
    probe_root_close(kind, handle);
}

void setview_setup()
{
    // The operand serves both as the tag name in tag_record and as the last part of tag_pathname.
    probe_required_target("pathname required");
    build_tag_pathname();
    fill_tag_record();
    probe_announce();
}

void setview_run()
{
    settings.calls_per_iteration = 4;
    int kind = settings.view_root_kind;
    keln_handle handle = probe_root_open(kind);
    // Sets the process view by tag, then looks up the address through the tag's pathname.
    int status = ctl_set_procview(handle, &tag_record);
    if (status != 0)
        probe_fatal(status, "set proc view '%s' failed", settings.target);
    get_tag_addr(handle);
    probe_root_close(kind, handle);
}

void address_report(ElapsedTime &elapsed)
{
    // Only mktag_setup initializes this pair. The static record starts zeroed, so the release is
    // skipped under setview.
    if (tag_make_record.storage.pn.ptr != nullptr)
        pnpair_release(&tag_make_record.storage);
    // Family 2 reads the ipv4 member and 23 the ipv6 member. Any other value, including a tag_addr
    // never filled, is reported through perror.
    if (tag_addr.family == 2) {
        // Both values are converted from network order: the address prints in hex, the port in
        // decimal.
        printf("\t\tGet Addr   = %x(%d)\n", ntohl(tag_addr.u.ipv4.addr), ntohs(tag_addr.port));
    } else if (tag_addr.family == 23) {
        uint32_t first;
        // Copies out only the first four bytes of the address, which are all that is printed.
        memcpy(&first, tag_addr.u.ipv6.addr, sizeof first);
        printf("\t\tGet Addr   = ipv6 starts %x(%d)\n", ntohl(first), ntohs(tag_addr.port));
    } else {
        // Flushes stdout before perror writes to stderr, so the two keep their order.
        fflush(stdout);
        errno = WSAEAFNOSUPPORT;
        perror("fin_mkview");
    }
    probe_report_calls(elapsed);
}
