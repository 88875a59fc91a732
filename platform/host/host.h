/* The host model shared by the stand-in libraries: one directory of small
 * registries (KELN_HOST, default ${TMPDIR:-/tmp}/kelnhost-UID) that holds the
 * host's views, view tags, VOBs, object attributes, build sessions and cache
 * tunables, so that what one process stores another reads back. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tbs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Paths of the current host state (they follow KELN_HOST and TMPDIR). The
 * directories are made when they can be; the texts are returned either way
 * and stay valid until the next call of the same function. */
const char *host_state_dir(void);
const char *host_view_root_path(void);
const char *host_auto_view_root_path(void);

/* The object pathname of an absolute pathname: a path inside the storage
 * tree of a tagged view becomes the same object seen under the view root,
 * "<view root>/<tag>/..."; any other path stays as it is. 0, or
 * ENAMETOOLONG / EINVAL with buffer empty. */
int host_object_pathname(const char *absolute, char *buffer, size_t size);

/* View root kinds. */
enum { HOST_VIEW_ROOT = 0, HOST_AUTO_VIEW_ROOT = 1 };

#ifdef __cplusplus
}

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

/* 0 when the state directory is usable (made 0700 on first use); otherwise
 * a TBS status. Any state directory, named or default, is used only when
 * every directory from "/" down to it is trusted (see host_dir_open) and it
 * is a real directory (not a link) owned by this user that no one else can
 * write. It is checked and opened once per process (again only when KELN_HOST
 * or TMPDIR come to name another); all work in it is done from that
 * descriptor, never through a link. */
int host_ready();

/* Why the last refused call of the host was refused, naming the directory,
 * file or line at fault ("" when the status says it all). */
const std::string &host_problem();

/* Records why a call is refused; returns `status`. */
int host_refuse(int status, const std::string &text);

/* A directory opened for work inside it: the directory that holds it
 * (`parent`, where it is called `base`) and itself. Closes what it holds. */
struct HostDir {
    int parent = -1, fd = -1;
    std::string base;
    bool made = false;   /* made by the open */
    HostDir() = default;
    HostDir(const HostDir &) = delete;
    HostDir &operator=(const HostDir &) = delete;
    ~HostDir() { close(); }
    void close();
};
enum HostMake { HOST_DIR_EXISTING, HOST_DIR_MAKE, HOST_DIR_NEW };
/* Opens the directory at the absolute `path` so that nothing another user
 * can change is followed: every directory from "/" down is owned by the
 * caller or root and writable by no one else unless it is sticky (what
 * follows in it is then the caller's or root's), every link on the way is
 * the caller's or root's, and the directory itself is a real directory (no
 * link) of the caller's own that no one else can write. Below the state
 * directory no link is taken at all. HOST_DIR_MAKE makes it (0755 under the
 * umask) when it is missing, HOST_DIR_NEW must make it. 0, or a status with
 * the reason in host_problem() after `what`; when the directory itself was
 * refused or missing, `parent` stays open. */
int host_dir_open(const std::string &path, const std::string &what, HostDir &dir,
                  HostMake make = HOST_DIR_EXISTING);
/* The subdirectory `name` of the open directory `dir`, opened without
 * following a link, made with mode `make` when it is missing and `make` is
 * not 0; it must be the caller's own and writable by no one else. Refusals
 * name `shown`. */
int host_subdir_open(int dir, const std::string &name, const std::string &shown, int &fd, mode_t make = 0);
/* A subdirectory of the state ("viewroot", "shared-tables"), as above. */
int host_state_subdir(const std::string &name, int &fd, mode_t make = 0);
/* The file `name` of the state directory (one name, no slash) opened with
 * open(2)'s `flags` (made 0600), never through a link: a link is refused by
 * name. Needs the state opened (host_ready). */
int host_state_open(const std::string &name, int flags, int &fd);
/* Removes the file `name` of the state directory, if it is there. */
void host_state_remove(const std::string &name);

/* Replaces the file `name` of the open directory `dir` with `text` through
 * the temporary "NAME.new", made afresh (never through a link) and private
 * whatever the umask. Only the holder of the lock that guards the file may
 * call it. Refusals name `shown`. */
int host_write_file_at(int dir, const std::string &name, const std::string &text, const std::string &shown);

/* A registry holds a line that cannot be read (cut short, binary, a wrong
 * number of fields): the registry is left as it is. */
enum { HOST_ST_DAMAGED = 1010 };

/* The versioned-object services' status for an errno value, and back (0
 * when the status is not one of an errno value). */
int host_errno_status(int error);
int host_status_errno(int status);

/* Registries: files of lines in the state directory. A reader sees a whole
 * file, old or new; an update holds the registry's lock while it reads,
 * changes and renames a new file into place. `change` returns 0 to write
 * or a status to leave the file as it was; the update returns that status.
 * A damaged line fails the read or the update with HOST_ST_DAMAGED. */
int host_registry_read(const std::string &name, std::vector<std::string> &lines);
int host_registry_update(const std::string &name,
                         const std::function<int(std::vector<std::string> &lines)> &change);
/* For updates of more than one step: `work` runs holding the registry's
 * lock, with its lines read, and may write the registry (more than once);
 * the result is work's, or the status of a lock or read that failed. */
int host_registry_hold(const std::string &name, const std::function<int(std::vector<std::string> &lines)> &work);
int host_registry_write(const std::string &name, const std::vector<std::string> &lines);
/* The registry's lock alone (0 and the lock, or a status), and letting it go. */
int host_lock(const std::string &name, int &lock);
void host_unlock(int lock);
/* Whether `line` is a line that the registry `name` can hold; registries
 * that the model does not know take any line. */
bool host_registry_line_ok(const std::string &name, const std::string &line);
std::vector<std::string> host_fields(const std::string &line);
std::string host_line(const std::vector<std::string> &fields);
/* A value that a registry can hold: no tab, no line end. */
bool host_text_ok(const std::string &text);
/* A field that is a decimal number of at most `max`, digits alone (no sign,
 * blank or other character); false for anything else. */
bool host_decimal(const std::string &text, uint64_t max, uint64_t &value);
/* Any text as a field value: backslash, tab and line ends escaped with a
 * backslash; host_field_unescape gives the text back. */
std::string host_field_escape(const std::string &text);
std::string host_field_unescape(const std::string &text);

/* Identifiers: text form, random new ones, stable ones from a seed. */
std::string host_id_text(const unsigned char id[16]);
bool host_id_parse(const char *text, unsigned char id[16]);
void host_id_random(unsigned char id[16]);
void host_id_derive(unsigned char id[16], const std::string &seed);

std::string host_name();

/* Views. `addr` is the view server address as text: "A.B.C.D:PORT",
 * "[IPV6]:PORT" or "none". */
struct HostView {
    std::string storage;
    tbs_uuid_t uuid{};
    std::string host, host_pname, addr;
    bool automatic = false;
};
struct HostTag;
/* Registers the view, makes its storage directory (absolute, must not exist
 * yet, not inside a view root), its config and tree with a directory for
 * each VOB, and tags it when `tag` is given (its name and kind), as one
 * step: after a crash half-way host_mend takes back what was made. */
int host_view_create(HostView &view, HostTag *tag = nullptr);
/* The view whose storage directory is `storage`, from its config. */
int host_view_read(const std::string &storage, HostView &view);
/* The registered views. */
int host_view_list(std::vector<HostView> &views);
/* Removes a registered view: its tags, its storage and its registration.
 * 0, or TBS_ST_VIEW_ERROR when no view has that storage. */
int host_view_remove(const std::string &storage);
/* The view server address in its 28-byte socket form, and back. */
int host_addr_to_sockaddr(const std::string &text, void *sockaddr28);
std::string host_addr_from_sockaddr(const void *sockaddr28);

/* View tags, under the view root or the automatic-view root. */
struct HostTag {
    int kind = HOST_VIEW_ROOT;
    std::string name, storage;
    tbs_uuid_t uuid{};
    std::string host, host_pname, addr;
};
bool host_tag_name_ok(const std::string &name);
/* 0 (also when the tag already names that storage: its link is made again
 * when it is missing), TBS_ST_EEXIST when it
 * names another, TBS_ST_EINVAL for a bad name. */
int host_tag_make(const HostTag &tag);
/* 0, or TBS_ST_VIEW_ERROR when there is no such tag. */
int host_tag_remove(int kind, const std::string &name);
int host_tag_remove_all(int kind);
/* kind -1 looks under the view root first, then the automatic-view root.
 * Case-insensitive unless `exact`. 0 or TBS_ST_VIEW_ERROR. */
int host_tag_find(int kind, const std::string &name, bool exact, HostTag &tag);
int host_tag_list(std::vector<HostTag> &tags);
std::string host_tag_path(const HostTag &tag);

/* VOBs. `tag` is the mount path below a view's tag directory, "/name". */
struct HostVob {
    std::string tag, storage, host, host_pname;
    tbs_oid_t family_oid{};
    tbs_uuid_t uuid{};
    bool mounted = true;
    std::vector<std::pair<std::string, std::string>> pool_maps;
};
/* "name" or "/name" in the form that the registry keeps, or "" when bad. */
std::string host_vob_tag(const std::string &text);
/* Registers the VOB, makes its storage (absolute, must not exist yet) and
 * its directory in every view. */
int host_vob_create(HostVob &vob);
int host_vob_list(std::vector<HostVob> &vobs);
/* Removes a VOB: its directory in every view, its storage and its
 * registration. 0, or TBS_ST_UNK_VOB. */
int host_vob_remove(const std::string &tag);
int host_vob_add_pool_map(const std::string &tag, const std::string &pattern,
                          const std::string &replacement);
/* An empty tag stands for every VOB. 0, or TBS_ST_UNK_VOB. */
int host_vob_set_mounted(const std::string &tag, bool mounted);

/* Finishes or takes back what a crash left half-done, so that the views,
 * tags and VOBs on disk follow the registries: views half made are taken
 * back, half removed ones removed, missing configs, trees, VOB directories
 * and tag links made, links of tags that are gone removed, temporaries that
 * a crash left removed, and what processes that died held taken back (their
 * build sessions freed, shared tables removed, builds marked incomplete).
 * Nothing is written through a link or into a directory that is not the
 * caller's own (a lost storage replaced by a link): what cannot be mended is
 * left and said in host_mend_problems(), and a tag whose view storage is
 * refused loses its link. 0, or a status when a registry cannot be read or
 * written. */
int host_mend();
const std::vector<std::string> &host_mend_problems();

/* An object named by an object pathname under a view root. */
struct HostObject {
    HostTag view;
    bool in_vob = false;
    HostVob vob;
    std::string file;   /* the file in the view's storage tree */
    bool extended = false;   /* the pathname ended in the extended-name suffix "@@" */
    struct stat st{};
};
/* lookup_flags: 0x1 do not follow a final symbolic link, 0x2 case-sensitive.
 * Statuses: TBS_ST_WRONG_VIEW outside every view root, TBS_ST_VIEW_ERROR
 * for an unknown tag, TBS_ST_UNK_VOB in an unmounted VOB, the file's errno
 * status when it cannot be found. */
int host_object_lookup(const char *objpn, uint32_t lookup_flags, HostObject &object);
/* The view that a path is in, without looking at the object itself. */
int host_object_view(const char *objpn, uint32_t lookup_flags, HostObject &object);

/* The identity of an object's file: device, inode and birth time, so that a
 * new file that reuses an inode number is another object. */
std::string host_object_identity(const HostObject &object);
/* The element and version OIDs of an object: the element stays with the
 * file, the version changes whenever its content is written. */
void host_object_oids(const HostObject &object, tbs_oid_t &element, tbs_oid_t &version);
/* Persistent extended attributes of an object, kept by its identity.
 * 0 and the value when one was stored, TBS_ST_NOT_FOUND otherwise. */
int host_xattr_get(const HostObject &object, uint32_t type, uint32_t &value);
int host_xattr_set(const HostObject &object, uint32_t type, uint32_t value);
/* Whether a line is one that the registry "xattrs" can hold. */
bool host_xattr_line_ok(const std::string &line);

/* Cache tunables that the host overrides, by label ("MNODEMAX", "attrcache"):
 * the registry "tunables", a label and a 32-bit number a line. */
int host_tunable_set(const std::string &name, int32_t value);

/* Build sessions of the host. */
int host_session_open(const std::string &view_tag, uint32_t &number);
int host_session_free(uint32_t number);
bool host_session_is_open(uint32_t number);

/* Journals: what a driver acts on but a process cannot see afterwards
 * (invalidations, audit starts and stops, build sessions, credentials...),
 * one event a line in the registry "journal.NAME". host_journal_append adds
 * a line whose first field is this process's pid; a field may hold any text
 * (it is kept escaped). host_journal_read gives every event in the order
 * they arrived, pid first, each field as it was given. */
int host_journal_append(const std::string &journal, const std::vector<std::string> &fields);
int host_journal_read(const std::string &journal, std::vector<std::vector<std::string>> &events);
/* The same events one at a time, as they are read: `each` returns 0 to go
 * on, or a status that ends the walk and is returned. A damaged line ends it
 * with HOST_ST_DAMAGED after the events before it. */
int host_journal_each(const std::string &journal, const std::function<int(const std::vector<std::string> &event)> &each);

/* Per-process state lives in the environment, so that children inherit it. */
#define HOST_ENV_PROCESS_VIEW "KELN_PROCESS_VIEW"
#define HOST_ENV_BUILD_HANDLE "KELN_BUILD_HANDLE"
#define HOST_ENV_AUDIT_FILE "KELN_AUDIT_FILE"
#define HOST_ENV_PROCESS_FLAGS "KELN_PROCESS_FLAGS"
#define HOST_ENV_AUDIT_STATE "KELN_AUDIT_STATE"
std::string host_process_get(const char *name);
void host_process_set(const char *name, const std::string &value);

/* Faults a test asks of the stand-in through KELN_HOST_FAULTS, a
 * comma-separated list: trash-vstat, write-zero-capacity, short-capacity-ok,
 * store-other, call-fail, mkviewtag-negative, list-status-other, cursor-stuck,
 * poolmaps-grow, unterminated-id. */
bool host_fault(const char *name);

#endif
