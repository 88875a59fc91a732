// The catalogue of tests, in the order the list shows and the lookup tries.
#include "probe.h"

#include "load.h"
#include "mapped.h"
#include "objects.h"
#include "testdir.h"
#include "create.h"
#include "ctlprobes.h"
#include "dirread.h"
#include "fsquery.h"
#include "links.h"
#include "openunlink.h"
#include "tree.h"
#include "views.h"

// Lookup returns the first entry whose name matches, and a test with TEST_OPT_NOFOLLOW also
// answers to its name with an 'l' in front, so "lxstat" selects xstat with symlinks not followed.
// The flags decide which of -c, -d, -f, -l, -b and -L a test accepts: getcache has 0, so it
// refuses all of them. Its null setup and report are skipped by probe_main. The -h and -n entries
// exit from their setup and are left out of the list.
const ProbeTest test_catalogue[TEST_COUNT] = {
    {"-h", "This help text", TEST_OPT_COUNT, probe_usage, nullptr, nullptr},
    {"-n", "List of command names", TEST_OPT_COUNT, probe_list_tests, nullptr, nullptr},
    {"null", "Null timing loop", TEST_OPT_COUNT, probe_announce, null_run, probe_report_calls},
    {"mktree", "Make dirs and files test", TEST_OPT_LEVELS | TEST_OPT_DIRS | TEST_OPT_FILES, setup_fresh_testdir, mktree_run, mktree_report},
    {"stattree", "Stat tree test", TEST_OPT_COUNT, setup_existing_testdir, stattree_run, stattree_report},
    {"rmtree", "Remove dirs and files test", TEST_OPT_COUNT, setup_existing_testdir, rmtree_run, rmtree_report},
    {"getwd", "Getwd/stat test (lookup across mount point)", TEST_OPT_COUNT, getwd_setup, getwd_run, getwd_report},
    {"setattr", "Setattr/stat test", TEST_OPT_COUNT | TEST_OPT_FILES, setup_testdir_with_files, setattr_run, probe_report_calls},
    {"rdwr", "Write/Read/Verify test", TEST_OPT_COUNT | TEST_OPT_SIZE, rdwr_setup, rdwr_run, rdwr_report},
    {"readdir", "Read directory test", TEST_OPT_COUNT | TEST_OPT_FILES, readdir_setup, readdir_run, readdir_report},
    {"seekdir", "Seekdir test", TEST_OPT_COUNT | TEST_OPT_FILES, seekdir_setup, seekdir_run, probe_report_calls},
    {"link", "Link/Unlink/Rename test", TEST_OPT_COUNT | TEST_OPT_FILES, setup_testdir_with_files, link_run, probe_report_calls},
    {"symlink", "Symlink/readlink test", TEST_OPT_COUNT | TEST_OPT_FILES, setup_fresh_testdir, symlink_run, probe_report_calls},
    {"creat", "Creat/Open test", TEST_OPT_COUNT, creat_setup, creat_run, probe_report_calls},
    {"statfs", "Statfs test", TEST_OPT_COUNT, statfs_setup, statfs_run, statfs_report},
    {"xstat", "KEL xstat ioctl", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, xstat_setup, xstat_run, xstat_report},
    {"getview", "KEL get viewinfo/addr ioctl", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, getview_setup, getview_run, getview_report},
    {"getmisc", "KEL get misc ioctl info", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, getmisc_setup, getmisc_run, getmisc_report},
    {"stat", "Lstat an object", TEST_OPT_COUNT, stat_setup, stat_run, stat_report},
    {"open-unlink", "Open and unlink file test", TEST_OPT_COUNT, open_unlink_setup, open_unlink_run, probe_report_calls},
    {"open-rename", "Open and rename file test", TEST_OPT_COUNT, open_unlink_setup, open_rename_run, probe_report_calls},
    {"open-chmod", "Open and chmod file test", TEST_OPT_COUNT, open_chmod_setup, open_chmod_run, probe_report_calls},
    {"neg-seek", "Negative seek test", TEST_OPT_COUNT, negseek_setup, negseek_run, negseek_report},
    {"rexist", "Rename to existing file test", TEST_OPT_COUNT | TEST_OPT_FILES, setup_testdir_with_files, rexist_run, probe_report_calls},
    {"creat-rm-load", "Create/remove load test", TEST_OPT_COUNT, creat_rm_load_setup, creat_rm_load_run, creat_rm_load_report},
    {"xcreat-load", "Exclusive create load test", TEST_OPT_COUNT, xcreat_load_setup, xcreat_load_run, xcreat_load_report},
    {"rename-load", "Rename load test", TEST_OPT_COUNT, rename_load_setup, rename_load_run, rename_load_report},
    {"mkdir-load", "Mkdir/rmdir load test", TEST_OPT_COUNT, mkdir_load_setup, mkdir_load_run, mkdir_load_report},
    {"setview", "Set view info", TEST_OPT_COUNT, setview_setup, setview_run, address_report},
    {"setaudit", "Set audit info", TEST_OPT_COUNT, setaudit_setup, setaudit_run, probe_report_calls},
    {"getaudit", "Get audit info", TEST_OPT_COUNT, probe_announce, getaudit_run, getaudit_report},
    {"xdev", "Rename and link on two directories/file systems", TEST_OPT_COUNT | TEST_OPT_FILES, xdev_setup, xdev_run, xdev_report},
    {"access", "Check access on files", TEST_OPT_COUNT, access_setup, access_run, probe_report_calls},
    {"bhinval", "KEL revalidate ioctl (old name)", TEST_OPT_COUNT, probe_announce, reval_run, probe_report_calls},
    {"reval", "KEL revalidate ioctl", TEST_OPT_COUNT, probe_announce, reval_run, probe_report_calls},
    {"rename2", "Rename between 2 different dirs", TEST_OPT_COUNT, rename2_setup, rename2_run, rename2_report},
    {"inval-nc", "KEL invalidate name cache ioctl (obs)", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, inval_nc_setup, inval_run, probe_report_calls},
    {"inval-obj", "KEL invalidate obj ioctl (obs)", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, inval_obj_setup, inval_run, probe_report_calls},
    {"inval-vw", "KEL invalidate view ioctl (obs)", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, inval_vw_setup, inval_run, probe_report_calls},
    {"inval-vfs", "KEL invalidate vfs ioctl (obs)", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, inval_vfs_setup, inval_run, probe_report_calls},
    {"inval-bh", "KEL invalidate bh ioctl (obs)", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, probe_announce, reval_run, probe_report_calls},
    {"invoid-nc", "KEL invalidate name by oid ioctl", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, invoid_nc_setup, inval_run, probe_report_calls},
    {"invoid-obj", "KEL invalidate obj by oid ioctl", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, invoid_obj_setup, inval_run, probe_report_calls},
    {"invoid-vw", "KEL invalidate view by oid ioctl", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, invoid_vw_setup, inval_run, probe_report_calls},
    {"invoid-vfs", "KEL invalidate vfs by oid ioctl", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, invoid_vfs_setup, inval_run, probe_report_calls},
    {"getrcsid", "Fetch RCS revision ID string", TEST_OPT_COUNT, getrcsid_setup, getid_run, getid_report},
    {"getsccsid", "Fetch SCCS revision ID string", TEST_OPT_COUNT, getsccsid_setup, getid_run, getid_report},
    {"mmap", "Mmap basic test", TEST_OPT_COUNT | TEST_OPT_SIZE, mmap_setup, mmap_run, mmap_report},
    {"setprocview", "Set current process view", TEST_OPT_COUNT, setprocview_setup, setprocview_run, probe_report_calls},
    {"getprocview", "Get current process view info", TEST_OPT_COUNT, getprocview_setup, getprocview_run, getprocview_report},
    {"getvob", "Get vobinfo", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, getvob_setup, getvob_run, getvob_report},
    {"getvobuuid", "Get vobinfo by uuid", TEST_OPT_COUNT, getvobuuid_setup, getvobuuid_run, getvob_report},
    {"getvoboid", "Get vobinfo by oid", TEST_OPT_COUNT, getvoboid_setup, getvoboid_run, getvob_report},
    {"getvoblist", "Get vob list", TEST_OPT_COUNT, getvoblist_setup, getvoblist_run, getvoblist_report},
    {"mktag", "Make viewtag", TEST_OPT_COUNT, mktag_setup, mktag_run, address_report},
    {"rmtag", "Remove viewtag", TEST_OPT_COUNT, rmtag_setup, rmtag_run, probe_report_calls},
    {"mmapwrite", "Mmap write/read syscall consistency test", TEST_OPT_COUNT | TEST_OPT_SIZE, mmap_setup, mmapwrite_run, mmapwrite_report},
    {"rwhilem_priv", "Read into MAP_PRIVATE mapped region", TEST_OPT_COUNT | TEST_OPT_SIZE, mmap_setup, rwhilem_priv_run, rwhilem_report},
    {"rwhilem_shar", "Read into MAP_SHARED mapped region", TEST_OPT_COUNT | TEST_OPT_SIZE, mmap_setup, rwhilem_shar_run, rwhilem_report},
    {"mmaprewrite", "Write syscall/mmap read consistency test", TEST_OPT_COUNT | TEST_OPT_SIZE, mmap_setup, mmaprewrite_run, mmaprewrite_report},
    {"setmtype", "Set mtype", TEST_OPT_COUNT, setmtype_setup, setxattr_run, setxattr_report},
    {"setaudited", "Set audited object bit", TEST_OPT_COUNT, setaudited_setup, setxattr_run, setxattr_report},
    {"fddup", "Duplicate file descriptors and close them", TEST_OPT_COUNT, fddup_setup, fddup_run, fddup_report},
    {"umountall", "Unmount all vobs", TEST_OPT_COUNT, probe_announce, umountall_run, probe_report_calls},
    {"pooldata", "Get VOB Pool IOCTL", TEST_OPT_COUNT | TEST_OPT_NOFOLLOW, pooldata_setup, pooldata_run, pooldata_report},
    {"getcache", "Get default cache values for this host", 0, nullptr, getcache_run, nullptr},
};
