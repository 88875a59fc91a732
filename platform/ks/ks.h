/* Kernel services: start-up, argument parsing, messages, storage, string and
 * file-name utilities shared by every program. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up; the first call of every program. */
int ks_system_init(void);

/* Argument parser: POSIX-style options (grouped flags such as -ts, a value
 * attached or as the next word, "--" ends the options), then operands. */
typedef struct cl_args *cl_handle;

cl_handle cl_parse_argv(int argc, char **argv, int *status);
/* The next argument, or null; right after an option that takes a value, that value. */
char *cl_getarg(cl_handle args);
/* The next option letter; 0 when no option remains; '?' on an error, whose
 * status and text cl_errno and cl_estr give. */
int cl_getopt(cl_handle args, const char *optstring);
int cl_errno(cl_handle args);
const char *cl_estr(cl_handle args);
/* The next operand, or null. */
char *cl_getname(cl_handle args);
/* Releases the parser; a program may instead keep it to its end. */
void cl_release(cl_handle args);

/* Messages. */
typedef struct msg_table {
    const char *catalog;
    const char *app;
    uint16_t set;
    uint16_t count;
    const char *const *texts;
    const uint16_t *ids;
} msg_table;

enum {
    IMSG_PLAIN = 0,
    IMSG_WARNING = 4,
    IMSG_ERROR = 6,
    IMSG_ERROR_MORE = 7,
    IMSG_VERBOSE = 8,
    IMSG_VERBOSE_MORE = 9,
};

void imsg_set_app_name(const char *argv0);
/* Prints entry `index` of `table` formatted with the arguments; with index -1
 * `table` is a printf format itself. Severity 0 goes to standard output as it
 * is; warnings and errors go to standard error behind the application name. */
void imsg_print(int severity, const void *table, int index, ...);

/* Storage. */
void *stg_malloc(size_t size);
char *stg_strdup(const char *text);
void stg_free(void *block);

/* The n texts one after the other in dest, cut to fit size bytes with its
 * terminator; an absent (null) text counts as empty. 0 when all of it fit. */
int strutl_concat(char *dest, size_t size, int n, ...);

/* 0 when buffer holds path made absolute and tidied ("." and ".." resolved,
 * repeated slashes folded); otherwise an errno value and buffer is empty. */
int fileutl_abspn(const char *path, char *buffer, size_t size);
/* 0 when buffer holds the object pathname of an absolute pathname. */
int fileutl_absobjpn(const char *absolute, char *buffer, size_t size);

/* Security identifiers in their binary form (at most 34 bytes) and their
 * standard text form "S-R-A-S1-S2...". */
enum { CREDUTL_SID_SIZE = 34, CREDUTL_SID_TEXT_SIZE = 188 };
char *credutl_sid_to_str(const void *sid, char *buffer);

/* The text form of a 28-byte socket address in the Windows sockets layout:
 * "A.B.C.D:PORT", "[IPV6]:PORT", "none" (all zero) or "family:N" for another
 * family; written into buffer, cut to fit size bytes, and returned. */
char *sysutl_sockaddr_to_str(const void *sockaddr, size_t size, char *buffer);

/* Ends the process with status after flushing the standard streams. A
 * program whose standard output could not be written (a full device, a
 * closed descriptor) has failed: a line on standard error says so (not for a
 * broken pipe, whose reader has gone) and a status of 0 becomes 1. */
__attribute__((noreturn)) void pfm_exit(int status);
/* Standard output written other than through its stream lost what was
 * written: `error` is the errno value, 0 when it is not known. */
void pfm_output_failed(int error);

/* The host's users and groups as security identifiers of the Unix-identity
 * form: S-1-22-1-UID for a user, S-1-22-2-GID for a group, in the 34-byte
 * binary slot (the bytes after the identifier are zero). */
enum { CREDUTL_UNIX_USER = 1, CREDUTL_UNIX_GROUP = 2 };
void credutl_unix_sid(int kind, uint32_t id, void *sid);
/* 1 and the id when sid is of that kind, else 0. */
int credutl_sid_unix_id(const void *sid, int kind, uint32_t *id);

/* This host's name. */
const char *sysutl_myhostname(void);
/* The command interpreter that every program starts: COMSPEC when it is set
 * to a text that is not empty, else /bin/sh. */
const char *sysutl_command_interpreter(void);
/* A program about to start the command interpreter counts one more nested
 * run in the environment that the interpreter inherits, so that an
 * interpreter that starts the program again cannot go on for ever: 0, or
 * ELOOP (nothing counted) when SYSUTL_MAX_NESTED_RUNS runs nest already. */
enum { SYSUTL_MAX_NESTED_RUNS = 16 };
int sysutl_enter_nested_run(void);
/* The account name of a user or group SID, or null when the SID names no
 * account. form 2: the name alone; flags: 0. The text stays valid until the
 * next call of the same function. */
const char *sysutl_usid_to_user(const void *sid, int form, int flags);
const char *sysutl_gsid_to_group(const void *sid, int form, int flags);

/* One entry of the logon-credential cache. */
enum { NTLOGON_MAX_GROUPS = 32, NTLOGON_AREA_SIZE = 36 };
typedef struct logon_cred_entry {
    unsigned char user_sid[CREDUTL_SID_SIZE];
    unsigned char primary_group_sid[CREDUTL_SID_SIZE];
    int32_t group_count;
    unsigned char group_sids[NTLOGON_MAX_GROUPS][CREDUTL_SID_SIZE];
    int32_t tick_time;
    int32_t serial; /* which entry of the cache this is */
} logon_cred_entry;
#ifdef __cplusplus
static_assert(sizeof(logon_cred_entry) == 1168, "logon_cred_entry is 1168 bytes");
static_assert(offsetof(logon_cred_entry, group_count) == 68, "group count at 68");
static_assert(offsetof(logon_cred_entry, group_sids) == 72, "group SIDs at 72");
static_assert(offsetof(logon_cred_entry, tick_time) == 1160, "tick time at 1160");
#endif
/* Non-zero while it delivers the next entry of the cache into entry; the
 * cursor starts at 0 and stays valid when entries are deleted during the
 * walk. area (36 bytes) is cleared. */
int ntlogon_cred_next_entry(int32_t *cursor, void *area, logon_cred_entry *entry);
/* Removes that entry from the cache: 0, or a TBS status (TBS_ST_NOT_FOUND
 * when it is no longer there). */
int ntlogon_cred_delete_entry(const logon_cred_entry *entry);

#ifdef __cplusplus
}
#endif

/* ---- Used by the audited command runner ---- */
#include <setjmp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the message whose number (in `ids`) is `number` of a table that
 * another library supplies; `component` names who prints it. */
void imsg_print_shared(int severity, const char *component, const void *table, int number, ...);
/* The verbosity that the user asked for (ZNTO_VERBOSITY, default 0), and
 * whether tracing at `level` is on for `component` (ZNTO_TRACE: a comma-separated
 * list of components, or "all", traced up to the desired verbosity). */
int imsg_get_desired_verbosity(void);
int imsg_should_trace(const char *component, int level);
/* The text of an errno value. */
const char *imsg_strerror(int error);

/* Cleanup frames: the caller fills `env` with setjmp just before
 * pfm_cleanup_start. pfm_raise unwinds to the innermost frame, which it pops,
 * and setjmp returns again with the raised status; pfm_cleanup_start, called
 * again there, returns non-zero. With no frame left pfm_raise ends the process
 * with a line on standard error and exit 1. What the frame's function changes
 * after setjmp and reads after a raise must be static or volatile, and no
 * object with a destructor may be alive between the frame and the raise. */
typedef struct pfm_frame {
    uintptr_t words[2]; /* the library's: the next frame out, the frame's state */
    jmp_buf env;
} pfm_frame;
int pfm_cleanup_start(pfm_frame *frame, int flags);
void pfm_cleanup_rls(pfm_frame *frame);
__attribute__((noreturn)) void pfm_raise(int status);

/* A bounded copy: at most size - 1 bytes and a terminator. 0 when all of
 * src fit, 1 when it was cut. */
int strutl_cpy_buf(char *dest, const char *src, size_t size);
/* 0 when the texts are equal without regard to case; else their order. */
int strutl_stricoll(const char *a, const char *b);
/* The unsigned 32-bit number that the whole text spells (base 0: decimal,
 * 0x hexadecimal, 0 octal), stored in *value. 0 when the text is one number
 * in range; otherwise non-zero and *value holds what could be read. */
int strutl_strtoul(const char *text, int base, uint32_t *value);

/* The current directory into buffer (size bytes): 0, or non-zero with errno set. */
int fileutl_getcwd(char *buffer, size_t size);
/* The system's command shell, sysutl_command_interpreter's. 0 when it names
 * an executable file (a bare name is looked for along PATH); otherwise an
 * errno value and *shell is null. The other three arguments must be null. */
int sysutl_get_shell_info(const char **shell, void *reserved1, void *reserved2, void *reserved3);

/* The product's release ("A.B.C.D") and build date (the 24-character ctime
 * form, in UTC), and a library's version line in the form every program and
 * library prints: the name in 33 columns, the release, the date in parentheses. */
const char *ks_release_id(void);
const char *ks_build_date(void);
void ks_print_verid(const char *name);
void libzelmoks_print_verid(void);

#ifdef __cplusplus
}
#endif
