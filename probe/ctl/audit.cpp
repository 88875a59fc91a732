// Build auditing and extended attributes: the process's build handle, audit
// file and process flags; an audited command interpreter; one attribute of an
// object changed and read back.
#include "ctlprobes.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ctl.h"
#include "objects.h"
#include "nt.h"
#include "records.h"

const char *xattr_type_name(uint32_t type)
{
    static const char *const names[] = {"null", "mtype", "xmode", "nt_attr"};
    // Types 0 to 3 have names, and any larger value prints as "bogus".
    return type < sizeof names / sizeof names[0] ? names[type] : "bogus";
}

// ---- getaudit ------------------------------------------------------------------

static BhInfo got_bh;
// getaudit_run fills these and getaudit_report prints them.
static uint32_t got_flags;
static char audit_file_text[1024];
static strbuf audit_file;

void getaudit_run()
{
    settings.calls_per_iteration = 1;
    int status = 0;
    keln_handle handle = keln_view_root_open(&status);
    if (handle == 0)
        probe_fatal(status, "open viewroot failed");
    // Length and maximum both start at the full 1024 bytes, and the driver sets the length it
    // wrote.
    audit_file = {audit_file_text, sizeof audit_file_text, sizeof audit_file_text};
    // The three queries run in order on one root, and each failure is reported through probe_fatal
    // with its own message.
    if ((status = ctl_getbh(handle, &got_bh)) != 0)
        probe_fatal(status, "getbh failed");
    if ((status = ctl_get_audit_file(handle, &audit_file)) != 0)
        probe_fatal(status, "getafile failed");
    if ((status = ctl_get_proc_flags(handle, &got_flags)) != 0)
        probe_fatal(status, "getprocf failed");
    probe_root_close(-1, handle);
}

void getaudit_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        // The pathname is the text the driver counted, never more than the buffer.
        int length = audit_file.len < sizeof audit_file_text ? (int)audit_file.len : (int)sizeof audit_file_text;
        printf("\tAudit info:\n");
        printf("\t\tProc flags = %x\n", got_flags);
        printf("\t\tBuild Hndl = %x.%x\n", got_bh.build_session_id, got_bh.build_id);
        printf("\t\tRef time (sec/usec) = 0x%x/%x\n", (uint32_t)got_bh.ref_time.sec, got_bh.ref_time.usec);
        printf("\t\tFlags      = 0x%x\n", got_bh.bh_flags);
        printf("\t\tPname      = %.*s\n", length, audit_file_text);
    }
    probe_report_calls(elapsed);
}

// ---- setaudit ------------------------------------------------------------------

static uint32_t process_flags = 1;
// setaudit_setup builds these and setaudit_run uses them; process_flags stays 1 and is sent either
// as the audit flags or as the process flags.
static BhInfo set_bh;
static const char *audit_pathname;
static std::string interpreter;

// strtol in base 0 as a program with a 32-bit long reads it: a value out of
// range becomes the nearest of LONG_MIN and LONG_MAX of that program.
static uint32_t strtol32(const char *text)
{
    // Base 0 accepts 0x and leading-0 prefixes: "0x80000000" is 2147483648 and becomes 0x7fffffff,
    // while "-5" becomes 0xfffffffb.
    long long value = strtoll(text, nullptr, 0);
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    return (uint32_t)(int32_t)value;
}

static const char *required_arg(const char *missing)
{
    const char *text = probe_next_arg();
    // When the operand is missing, the given message goes to probe_fatal.
    if (text == nullptr)
        probe_fatal(0, "%s", missing);
    return text;
}

void setaudit_setup()
{
    // The bh flags come from the target operand; the session and build IDs are the next two
    // arguments, in that order.
    set_bh.bh_flags = strtol32(probe_required_target("flags required"));
    set_bh.build_session_id = strtol32(required_arg("build session id required"));
    set_bh.build_id = strtol32(required_arg("build id required"));
    set_bh.ref_time = {(int32_t)unix_nt_time(nullptr), 0};
    // The audit pathname is optional, and a null pathname makes setaudit_run set process flags
    // instead of starting an audit.
    audit_pathname = probe_next_name();
    // probe_interpreter refuses a run once interpreter runs already nest to their limit, and it
    // returns the interpreter's path in single quotes.
    interpreter = probe_interpreter();

    probe_announce();
    if (!settings.silent) {
        printf("\tAudit info:\n");
        // Only the low 16 bits of the process flags are shown.
        printf("\t\tFlags      = %x\n", (unsigned)(uint16_t)process_flags);
        printf("\t\tBuild Hndl = %x.%x\n", set_bh.build_session_id, set_bh.build_id);
        if (audit_pathname != nullptr)
            printf("\t\tPname      = %s\n", audit_pathname);
        else
            printf("\t\tPname      = (null)\n");
        printf("\t\tReftime    = %x.%x\n", (uint32_t)set_bh.ref_time.sec, set_bh.ref_time.usec);
        printf("\t\tBh flags   = %x\n", set_bh.bh_flags);
        fflush(stdout);
    }
}

void setaudit_run()
{
    settings.calls_per_iteration = 1;
    keln_handle handle = probe_root_open(-1);
    // The build handle is set first. With an audit pathname, the file is set and audit is started
    // with process_flags; without one, only the process flags are set.
    int status = ctl_setbh(handle, &set_bh);
    if (status != 0)
        probe_fatal(status, "setbh failed");
    if (audit_pathname != nullptr) {
        if ((status = ctl_set_audit_file(handle, audit_pathname)) != 0)
            probe_fatal(status, "setafile failed");
        if ((status = ctl_start_audit(handle, &process_flags)) != 0)
            probe_fatal(status, "startaudit failed");
    } else if ((status = ctl_set_proc_flags(handle, &process_flags)) != 0) {
        probe_fatal(status, "setprocf failed");
    }
    // The root is closed before the interpreter runs and is opened again after it.
    probe_root_close(-1, handle);

    // The interpreter runs under the state just set; its status is not looked at.
    fflush(stdout);
    // system runs the quoted interpreter through the shell; the flush above puts this probe's
    // output ahead of the child's.
    int ignored = system(interpreter.c_str());
    (void)ignored;

    handle = probe_root_open(-1);
    // Audit is stopped only when this run started it, but the root is reopened and closed either
    // way.
    if (audit_pathname != nullptr && (status = ctl_stop_audit(handle)) != 0)
        probe_fatal(status, "stopaudit after sh failed");
    probe_root_close(-1, handle);
}

// ---- setmtype, setaudited --------------------------------------------------------

static XattrRecord set_xattr, get_xattr;
// old_value holds the value from before the write, for the report.
static uint32_t old_value;

static void setxattr_setup(uint32_t type, uint32_t value)
{
    set_xattr = {type, value};
    // get_xattr starts at 0xffffffff and is what each read fills.
    get_xattr = {type, (uint32_t)-1};
}

void setmtype_setup()
{
    // The type operand follows the pathname: a missing pathname is named
    // first, and a missing type is refused before anything would parse it.
    const char *type = probe_next_arg();
    probe_required_target("pathname required");
    if (type == nullptr)
        probe_fatal(0, "mtype required");
    setxattr_setup(XATTR_MTYPE, (uint32_t)mtype_parse(type));
}

void setaudited_setup()
{
    probe_required_target("pathname required");
    // The audited xmode is the only value written here, so only a pathname is needed.
    setxattr_setup(XATTR_XMODE, XMODE_AUDITED);
}

void setxattr_run()
{
    settings.calls_per_iteration = 5;
    const char *name = xattr_type_name(set_xattr.type);
    keln_handle handle = probe_root_open(-1);
    // The first read and the write follow settings.lookup_flags, while the read-back passes 0.
    int status = ctl_get_xattr(handle, settings.lookup_flags, settings.target, &get_xattr);
    if (status != 0)
        probe_fatal(status, "getxattr_%s on '%s' failed", name, settings.target);
    old_value = get_xattr.value;
    if ((status = ctl_set_xattr(handle, settings.lookup_flags, settings.target, &set_xattr)) != 0)
        probe_fatal(status, "setxattr_%s on  %s failed", name, settings.target);
    if ((status = ctl_get_xattr(handle, 0, settings.target, &get_xattr)) != 0)
        probe_fatal(status, "getxattr_%s on '%s' failed", name, settings.target);
    // If the value read back differs from the one written, both values are reported through
    // probe_fatal.
    if (get_xattr.value != set_xattr.value)
        probe_fatal(0, "setxattr_%s on %s:  value %x read back as %x\n", name, settings.target, set_xattr.value,
                    get_xattr.value);
    probe_root_close(-1, handle);
}

void setxattr_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        // An mtype is shown by name and any other attribute in hex, from the value before the
        // write to the value read back.
        if (set_xattr.type == XATTR_MTYPE)
            printf("\tMtype for '%s' change fm %s to %s\n", settings.target, mtype_name(old_value),
                   mtype_name(get_xattr.value));
        else
            printf("\tSet xattr %s for '%s' change fm 0x%x to 0x%x\n", xattr_type_name(set_xattr.type),
                   settings.target, old_value, get_xattr.value);
    }
    probe_report_calls(elapsed);
}
