/* The POSIX layer: POSIX-style file calls taking the runtime library's open
 * flags, and Windows helpers. Error numbers are the C library's errno. */
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags in the runtime library's encoding. */
enum {
    NT_O_RDONLY = 0x0,
    NT_O_WRONLY = 0x1,
    NT_O_RDWR = 0x2,
    NT_O_CREAT = 0x100,
    NT_O_TRUNC = 0x200,
    NT_O_EXCL = 0x400,
    NT_O_BINARY = 0x8000, /* no text translation; no effect here */
};

/* The 64-bit stat record (64-bit sizes and times). */
typedef struct stat nt_stat64;

/* flags: NT_O_* bits; a mode follows when NT_O_CREAT is given. -1 and errno on failure. */
int unix_nt_open(const char *path, int flags, ...);
int unix_nt_close(int fd);
int unix_nt_stati64(const char *path, nt_stat64 *st);
int unix_nt_fstati64(int fd, nt_stat64 *st);
int unix_nt_unlink(const char *path);
int unix_nt_mkdir(const char *path, int mode);
int unix_nt_rmdir(const char *path);
int unix_nt_rename(const char *from, const char *to);
int unix_nt_chmod(const char *path, int mode);
time_t unix_nt_time(time_t *now);
/* Directory streams are the C library's opendir, readdir and closedir. */

/* Writes the text of an error number into buffer (size bytes, always
 * terminated); returns the text's length. flags: 0. */
size_t nt_get_error_string(unsigned code, int flags, size_t size, char *buffer);

/* Security attributes of an object that its owner alone may use: the
 * permission bits that grant the owner the rights of an access mask (read,
 * write, execute; nothing for group and others), and whether child
 * processes inherit the handle. */
typedef struct nt_security_attributes {
    unsigned mode;
    int inherit;
} nt_security_attributes;
nt_security_attributes nt_owner_security_attributes(unsigned access, int inherit);


/* Error codes of this layer's own, beside the errno values (bit 29 marks
 * them); nt_get_error_string knows their texts. A buffer too small for a
 * list is ENOBUFS. */
enum {
    NT_ERROR_INSUFFICIENT_BUFFER = ENOBUFS,
    NT_ERROR_NO_PRIMARY_GROUP = 0x20000001,
    NT_ERROR_UNKNOWN_GROUP = 0x20000002,
    NT_ERROR_NOT_GROUP_MEMBER = 0x20000003,
};

/* Processes. The id of the calling process; the ids of every process,
 * ascending, into ids (size bytes, a multiple of 4): non-zero on success
 * with the number of bytes stored in *returned, which equals size when the
 * list may be cut short; 0 and errno on failure. */
uint32_t GetCurrentProcessId(void);
int EnumProcesses(uint32_t *ids, uint32_t size, uint32_t *returned);

/* The logon session of a process: its audit session id when one is set,
 * else its POSIX session id, told apart by the high part (1 for an audit
 * session, 2 for a POSIX session); both parts 0 when neither can be read. */
typedef struct nt_luid {
    uint32_t low_part;
    int32_t high_part;
} nt_luid;
nt_luid nt_get_logon_luid(uint32_t pid);

/* The primary-group setting of the environment. */
#define NT_ENV_PRIMARY_GROUP "KELN_PRIMARY_GROUP"
/* Sets the primary group of a process to the group that KELN_PRIMARY_GROUP
 * names (a group name or number) and records it with the host. 0, or an
 * error code: NT_ERROR_NO_PRIMARY_GROUP when the variable is unset or empty,
 * NT_ERROR_UNKNOWN_GROUP when no such group exists, ESRCH when the process
 * does not exist, EPERM when it belongs to another user,
 * NT_ERROR_NOT_GROUP_MEMBER when it does not hold the group (a process of
 * the superuser may take any group), or the errno value of a host state
 * that cannot be used. */
int nt_set_primary_group_from_env(uint32_t pid);

/* 1 and a pointer to the caller's user SID (its real user). */
int nt_get_user_sid(void **sid);

/* Options in the POSIX manner: -1 at the first operand, after "--" or at
 * the end; '?' for a letter not in optstring (or one whose value is
 * missing), after a line on standard error unless opterr is 0 or optstring
 * starts with ':' (then a missing value gives ':'). This layer's getopt
 * takes the place of the C library's: the declaration and the variables
 * optarg, optind, opterr and optopt are those of <unistd.h>. */

#ifdef __cplusplus
}
#endif
