// The build library around a build: its messages, the umask of an audited
// run, the view of the current directory and the library's verbosity.
#include "build.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "sessions.h"

// ---- messages ------------------------------------------------------------

static const char *const bldr_texts[] = {
    "The current directory \"%s\" is not in a view: %s\n",
    "Unable to initialize the view of the current directory.\n",
    "Unable to get the current directory: %s\n",
    "Starting the suspended build audit again.\n",
    "  Audit: \"%s\"\n",
    "Unable to start the suspended build audit again: %s\n",
    "Unable to read the build audit state: %s\n",
    "Unable to stop the running build audit: %s\n",
    "Suspending the running build audit for the build.\n",
    "Unable to sync the running build audit: %s\n",
    "Unable to get the build reference time in view \"%s\".\n",
    "Build handle %x.%x\n",
    "Unable to set the build handle of the audit.\n",
    "Unable to free the build session.\n",
    "Build reference time: %s",
    "Unable to open a build session in view \"%s\": %s\n",
    "\"%s\" in %s is not a build session number.\n",
    "Unable to run \"%s\": %s\n",
    "Unable to start the audit of the build: %s\n",
    "Build session %u, named by ZNTO_EXT_BLD_SESS as \"%s\", is not an open build session of this host.\n",
    "Build session %u, named by ZNTO_EXT_BLD_SESS as \"%s\", is a session of another view, not of \"%s\".\n",
    "Build session %u, named by ZNTO_EXT_BLD_SESS as \"%s\", cannot be read: %s\n",
    "The current directory \"%s\" is in VOB %s, which is not mounted.\n",
    "The current directory is in an automatic view; audited builds cannot run there.\n",
    "The build of \"%s\" ran (exit status %d), but the host refused its record: %s\n",
    "The build is not audited: %s\n",
    "Unable to register the build of \"%s\": %s\n",
};
// Message ids, paired by position with bldr_texts. Callers pass the id, not the index: id 14 is
// the third text, the getcwd failure, and id 41 is the twenty-third, the unmounted VOB.
static const uint16_t bldr_ids[] = {2,  7,  14, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28,
                                    29, 33, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};
// Adding a text without its id, or an id without its text, stops the build here.
static_assert(sizeof bldr_texts / sizeof bldr_texts[0] == sizeof bldr_ids / sizeof bldr_ids[0]);
static const msg_table bldr_table = {"mmake", "bldr", 101, sizeof bldr_ids / sizeof bldr_ids[0], bldr_texts,
                                     bldr_ids};

static const char *const bldr_cr_texts[] = {
    "Unable to create the shared tables of the build.\n",
};
static const uint16_t bldr_cr_ids[] = {42};
// A one-entry table whose count of 1 must match both of its arrays.
static const msg_table bldr_cr_table = {"mmake", "bldr_cr", 102, 1, bldr_cr_texts, bldr_cr_ids};

// Both return the address of a static table, which stays valid for the whole program.
extern "C" const msg_table *_bldr_mmake_msg_table_adr(void) { return &bldr_table; }
extern "C" const msg_table *_bldr_cr_mmake_msg_table_adr(void) { return &bldr_cr_table; }

// ---- umask ---------------------------------------------------------------

static mode_t user_umask;
// True between an initialize and the next restore. It stops a second initialize from replacing the
// saved umask with the already tightened one.
static bool umask_saved = false;

// The user's umask, with writing by others always masked: what the build
// makes is never open to more than the user's own umask allows.
extern "C" void bldr_utl_initialize_tracerun_umask(void)
{
    // umask can only be read by setting it, so it is set to 0 and at once replaced by the old
    // value with S_IWOTH added: 027 stays 027, while 0 becomes 002.
    mode_t old = umask(0);
    umask(old | S_IWOTH);
    if (!umask_saved)
        user_umask = old;
    umask_saved = true;
}

extern "C" void bldr_utl_set_old_user_umask(void)
{
    // A restore with no saved umask changes nothing. Clearing the flag lets the next initialize
    // save the umask again.
    if (umask_saved)
        umask(user_umask);
    umask_saved = false;
}

// ---- the view of a directory ---------------------------------------------

// The view that `dir` (as getcwd reports it, or any path) lies in.
static int view_of(const char *dir, HostObject &object)
{
    char objpn[PATH_MAX + 256];
    // A failure here is an errno-style code, which is turned into a status. The view is looked up
    // only for a path that was resolved.
    int error = host_object_pathname(dir, objpn, sizeof objpn);
    if (error != 0)
        return host_errno_status(error);
    return host_object_view(objpn, 0x2, object);
}

extern "C" int bldr_utl_check_view(void)
{
    char dir[PATH_MAX];
    // A getcwd failure prints message 14 and returns the generic error, not the errno.
    if (getcwd(dir, sizeof dir) == nullptr) {
        imsg_print_shared(IMSG_ERROR, "bldr", &bldr_table, 14, strerror(errno));
        return TBS_ST_ERROR;
    }
    HostObject object;
    int status = view_of(dir, object);
    // An unknown VOB that the directory does lie in gets the message naming its tag. Any other
    // failure gets message 2 with the status text. The status is returned either way.
    if (status == TBS_ST_UNK_VOB && object.in_vob)
        imsg_print_shared(IMSG_ERROR, "bldr", &bldr_table, 41, dir, object.vob.tag.c_str());
    else if (status != 0)
        imsg_print_shared(IMSG_ERROR, "bldr", &bldr_table, 2, dir, tbs_strerror(status));
    return status;
}

extern "C" int bldr_utl_path_in_automatic_view(const char *dir)
{
    HostObject object;
    HostView view;
    // A null directory, or one whose view cannot be found, counts as not automatic.
    if (dir == nullptr || view_of(dir, object) != 0)
        return 0;
    // An automatic view root is enough on its own. Otherwise the view's storage must be readable
    // and marked automatic, and a failed read counts as not automatic.
    return object.view.kind == HOST_AUTO_VIEW_ROOT ||
           (host_view_read(object.view.storage, view) == 0 && view.automatic);
}

extern "C" int bldr_utl_view_init(size_t tag_size, char *tag, view_handle *handle)
{
    *handle = nullptr;
    char dir[PATH_MAX];
    // Unlike bldr_utl_check_view, this function prints nothing on failure; it only returns a
    // status.
    if (getcwd(dir, sizeof dir) == nullptr)
        return host_errno_status(errno);
    HostObject object;
    int status = view_of(dir, object);
    if (status == 0 && host_library_fault("view-init"))
        status = TBS_ST_VIEW_ERROR;
    // Each step runs only while status is still 0, so a handle is requested only after the tag has
    // fitted into tag_size bytes.
    if (status == 0 && strutl_cpy_buf(tag, object.view.name.c_str(), tag_size) != 0)
        status = TBS_ST_ENAMETOOLONG;
    if (status == 0)
        status = view_get_handle(object.view.storage.c_str(), 0, handle);
    return status;
}

extern "C" int bldr_utl_init_cached_ver_oid_to_elem_dbid(int flags)
{
    // Only the flag value 1 is accepted.
    if (flags != 1)
        return TBS_ST_EINVAL;
    return host_library_fault("oid-cache") ? TBS_ST_ERROR : 0;
}

// ---- environment and verbosity -------------------------------------------

extern "C" const char *mf_getenv(const char *name) { return name ? getenv(name) : nullptr; }

// -1 means not set, and mf_verbosity then falls back to the environment.
int bldr_verbosity = -1;

extern "C" int mf_verbosity(int variable)
{
    // A non-negative value is already the level and is returned as it stands.
    if (variable >= 0)
        return variable;
    const char *text = getenv("ZNTO_BLD_VERBOSITY");
    // Only text that starts with a digit is read, by atoi: "3" gives 3 and "12x" gives 12, while
    // unset, empty, "x" or "-1" all give 0.
    return text && *text >= '0' && *text <= '9' ? atoi(text) : 0;
}

extern "C" void libzelmobuild_print_verid(void) { ks_print_verid("libzelmobuild"); }
