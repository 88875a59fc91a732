// Test directories: choosing, checking, emptying and making them; numbered
// trees of directories and files; the shared setups of the file-system tests.
#include "testdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "host.h"
#include "nt.h"
#include "probe.h"

int32_t dirs_made, files_made, dirs_removed, files_removed;

static const int CREATE_FLAGS = NT_O_RDWR | NT_O_CREAT | NT_O_BINARY;

void format_path(char (&buffer)[PATH_BUFFER_SIZE], const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int length = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (length < 0 || length >= PATH_BUFFER_SIZE)
        probe_fatal(0, "path of %d characters is too long (at most %d): '%.60s...'", length, PATH_BUFFER_SIZE - 1,
                    buffer);
}

std::string message_path(const std::string &path)
{
    const size_t most = PATH_BUFFER_SIZE - 1;
    if (path.size() <= most)
        return path;
    return "..." + path.substr(path.size() - (most - 3));
}

std::string display_path(const char *parent, const char *name)
{
    return parent != nullptr && parent[0] != '\0' ? std::string(parent) + "/" + name : name;
}

void numbered_name(char (&buffer)[32], const char *prefix, int32_t number)
{
    char digits[16];
    int count = 0;
    uint32_t value = (uint32_t)number;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < 5)
        digits[count++] = '0';
    char *out = buffer;
    while (*prefix)
        *out++ = *prefix++;
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
}

int transfer_status(ssize_t result) { return result < 0 ? errno : 0; }

// *** Walking a tree through descriptors ***

static const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

TreeWalk::TreeWalk(const std::string &root_path, bool resume) : root_path_(root_path), resume_(resume) {}

TreeWalk::~TreeWalk()
{
    for (Level &level : levels_)
        if (level.fd >= 0)
            close(level.fd);
}

// Adds the directory open at `fd` as the deepest level; false (errno kept)
// when the open failed.
bool TreeWalk::push(int fd, const char *name)
{
    if (fd < 0)
        return false;
    if (buffers_.size() <= levels_.size())
        buffers_.emplace_back(new char[BUFFER_SIZE]);
    levels_.push_back(Level{fd, name, 0, 0, 0, 0, 0});
    return true;
}

bool TreeWalk::open_root(const char *name) { return push(open(name, DIRECTORY_FLAGS), name); }

bool TreeWalk::descend(const char *name)
{
    if (!push(openat(fd(), name, DIRECTORY_FLAGS | O_NOFOLLOW), name))
        return false;
    // Keep the number of open descriptors bounded: close the level
    // OPEN_LEVELS up, noting which directory it is and where its reading
    // stands (entries it has read but not returned are read again).
    if (levels_.size() > OPEN_LEVELS) {
        Level &far = levels_[levels_.size() - 1 - OPEN_LEVELS];
        struct stat st;
        if (fstat(far.fd, &st) != 0)
            probe_fatal(errno, "stat '%s' failed", message_path(root_path_).c_str());
        far.dev = st.st_dev;
        far.ino = st.st_ino;
        if (!resume_)
            far.position = 0;
        far.next = far.used = 0;
        close(far.fd);
        far.fd = -1;
    }
    return true;
}

// Opens the closed level `index` again as ".." of the open level below it
// and checks that it is still the directory it was.
void TreeWalk::reopen(size_t index)
{
    Level &level = levels_[index];
    std::string shown = message_path(root_path_);
    int fd = openat(levels_[index + 1].fd, "..", DIRECTORY_FLAGS | O_NOFOLLOW);
    if (fd < 0)
        probe_fatal(errno, "re-open '%s/.' failed", shown.c_str());
    level.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0)
        probe_fatal(errno, "re-open '%s/.' failed", shown.c_str());
    if (st.st_dev != level.dev || st.st_ino != level.ino)
        probe_fatal(0, "re-open '%s/.' failed: a directory was moved during the walk", shown.c_str());
    if (level.position != 0 && lseek(fd, level.position, SEEK_SET) < 0)
        probe_fatal(errno, "re-open '%s/.' failed", shown.c_str());
}

const char *TreeWalk::ascend()
{
    size_t top = levels_.size() - 1;
    if (top >= OPEN_LEVELS && levels_[top - OPEN_LEVELS].fd < 0)
        reopen(top - OPEN_LEVELS);
    close(levels_[top].fd);
    closed_name_ = std::move(levels_[top].name);
    levels_.pop_back();
    return closed_name_.c_str();
}

struct dirent64 *TreeWalk::next()
{
    Level &level = levels_.back();
    char *buffer = buffers_[levels_.size() - 1].get();
    for (;;) {
        if (level.next >= level.used) {
            ssize_t got = getdents64(level.fd, buffer, BUFFER_SIZE);
            if (got < 0)
                probe_fatal(errno, "readdir '%s' failed", path().c_str());
            if (got == 0)
                return nullptr;
            level.next = 0;
            level.used = (size_t)got;
        }
        struct dirent64 *entry = (struct dirent64 *)(buffer + level.next);
        level.next += entry->d_reclen;
        level.position = entry->d_off;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        return entry;
    }
}

std::string TreeWalk::path(const char *entry) const
{
    std::string text = root_path_;
    for (size_t i = 1; i < levels_.size(); i++)
        text += "/" + levels_[i].name;
    if (entry != nullptr)
        text += std::string("/") + entry;
    return message_path(text);
}

// *** Test directories ***

// Creates an empty file and closes it; false (errno set) when the create fails.
static bool create_empty_file(const char *path, int mode)
{
    int fd = unix_nt_open(path, CREATE_FLAGS, mode);
    if (fd < 0)
        return false;
    unix_nt_close(fd);
    return true;
}

// True when `st` is owned by someone the caller trusts: itself or root.
static bool owned_by_caller_or_root(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Asks before an unmarked directory is made a test directory; a no, or no
// answer, ends the process with the directory untouched.
static void ask_to_proceed(const std::string &question)
{
    fputs(question.c_str(), stdout);
    fflush(stdout);
    char answer[31];
    if (scanf("%30s", answer) != 1 || (answer[0] != 'y' && answer[0] != 'Y'))
        probe_fatal(0, "%s saved!", settings.target);
}

void testdir_resolve()
{
    if (settings.target == nullptr) {
        const char *from_env = getenv("KELTESTDIR");
        settings.target = from_env ? from_env : "kelnprobedir";
    }
    // A test directory named by a link that another user planted (in a
    // shared directory) is never emptied or removed through the link.
    struct stat link_st;
    bool is_link = lstat(settings.target, &link_st) == 0 && S_ISLNK(link_st.st_mode);
    if (is_link && !owned_by_caller_or_root(link_st))
        probe_fatal(0, "%s: refused: a symbolic link owned by another user (uid %u)", settings.target,
                    (unsigned)link_st.st_uid);
    nt_stat64 st;
    if (unix_nt_stati64(settings.target, &st) != 0)
        return;
    char marker[PATH_BUFFER_SIZE];
    format_path(marker, "%s/%s", settings.target, TESTDIR_MARKER);
    if (unix_nt_stati64(marker, &st) == 0)
        return;
    // The caller's own link: the question names where it leads, and is
    // asked whatever TESTBINDIR says.
    if (is_link) {
        char *real_target = realpath(settings.target, nullptr);
        ask_to_proceed(std::string(settings.target) + " is a symbolic link to " +
                       (real_target ? real_target : "a place that cannot be resolved") +
                       ", which is not a test dir; proceed? ");
        free(real_target);
    } else if (getenv("TESTBINDIR") == nullptr) {
        ask_to_proceed(std::string(settings.target) + " is not a test dir; proceed? ");
    }
    if (!create_empty_file(marker, 0777))
        probe_fatal(errno, "creat of %s failed", marker);
}

// Empties the directory tree open at the walk's root, level by level. An
// entry's type comes from its directory entry where the file system gives
// it; a link or any other non-directory is unlinked, never followed. A
// directory that still holds entries when it is to go (a file system that
// skips entries while they are removed, or a writer meanwhile) is read once more.
static void remove_contents(TreeWalk &walk)
{
    std::vector<bool> read_again(1, false);
    for (;;) {
        struct dirent64 *entry = walk.next();
        if (entry == nullptr) {
            if (walk.depth() == 0)
                return;
            bool again = read_again.back();
            read_again.pop_back();
            const char *name = walk.ascend();
            if (unlinkat(walk.fd(), name, AT_REMOVEDIR) == 0) {
                dirs_removed++;
                continue;
            }
            if (errno == ENOENT)
                continue; // removed by someone else meanwhile
            if ((errno != ENOTEMPTY && errno != EEXIST) || again)
                probe_fatal(errno, "rmdir '%s' failed", walk.path(name).c_str());
            std::string kept = name;
            if (!walk.descend(kept.c_str()))
                probe_fatal(errno, "opendir '%s' failed", walk.path(kept.c_str()).c_str());
            read_again.push_back(true);
            continue;
        }
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(walk.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // it vanished
                probe_fatal(errno, "stat '%s' failed", walk.path(entry->d_name).c_str());
            }
            directory = S_ISDIR(st.st_mode);
        }
        std::string kept;
        if (directory) {
            kept = entry->d_name;
            if (walk.descend(kept.c_str())) {
                read_again.push_back(false);
                continue;
            }
            if (errno == ENOENT)
                continue;
            if (errno != ENOTDIR && errno != ELOOP)
                probe_fatal(errno, "opendir '%s' failed", walk.path(kept.c_str()).c_str());
            // No longer a directory: what is there now goes as a file.
        }
        const char *file = directory ? kept.c_str() : entry->d_name;
        if (unlinkat(walk.fd(), file, 0) != 0) {
            if (errno == ENOENT)
                continue;
            probe_fatal(errno, "unlink '%s' failed", walk.path(file).c_str());
        }
        files_removed++;
    }
}

// Removes `name` (relative to the current directory) and, when it is a
// directory, everything below it, the directory itself last; `shown` names
// it in messages.
static void remove_tree(const char *name, const std::string &shown)
{
    std::string path = message_path(shown);
    nt_stat64 st;
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' failed", path.c_str());
    if (!is_directory(st)) {
        if (unix_nt_unlink(name) != 0)
            probe_fatal(errno, "unlink '%s' failed", path.c_str());
        files_removed++;
        return;
    }
    for (int pass = 0;; pass++) {
        TreeWalk walk(shown, false);
        if (!walk.open_root(name))
            probe_fatal(errno, "opendir '%s' failed", path.c_str());
        remove_contents(walk);
        if (unix_nt_rmdir(name) == 0)
            break;
        if (pass > 0 || (errno != ENOTEMPTY && errno != EEXIST))
            probe_fatal(errno, "rmdir '%s' failed", path.c_str());
    }
    dirs_removed++;
}

// The name by which the directory `name` is emptied and removed: its real
// path when it is reached through a link or ends in "." or "..", else the
// name itself. Resolved once, so that a link changed meanwhile does not
// move the removal elsewhere. The caller releases it.
static char *removal_name(const char *name)
{
    nt_stat64 st;
    const char *last = strrchr(name, '/');
    last = last ? last + 1 : name;
    bool plain = lstat(name, &st) == 0 && !S_ISLNK(st.st_mode) && strcmp(last, ".") != 0 && strcmp(last, "..") != 0 &&
                 last[0] != '\0';
    char *resolved = plain ? nullptr : realpath(name, nullptr);
    return resolved ? resolved : strdup(name);
}

void tree_remove(const char *parent, const char *name)
{
    std::string shown = display_path(parent, name);
    char *removal = removal_name(name);
    remove_tree(removal, shown);
    free(removal);
}

void testdir_recreate()
{
    const char *target = settings.target;
    nt_stat64 st;
    char *made = nullptr;
    if (unix_nt_stati64(target, &st) == 0) {
        made = removal_name(target);
        remove_tree(made, target);
        dirs_removed = 0;
        files_removed = 0;
    }
    const char *directory = made ? made : target;
    if (unix_nt_mkdir(directory, 0777) != 0)
        probe_fatal(errno, "mkdir %s failed", target);
    if (chdir(directory) != 0)
        probe_fatal(errno, "chdir %s failed", target);
    free(made);
    if (!create_empty_file(TESTDIR_MARKER, 0777))
        probe_fatal(errno, "creat of %s failed", TESTDIR_MARKER);
}

// Depth first, subdirectories before the files of the same directory, as a
// recursive builder goes; the number of the next directory at each level is
// kept on the heap. A directory of the deepest level stays empty, so the
// builder does not enter it.
// The number of directories and files a tree of `levels` levels, `dirs`
// directories and `files` files per directory holds, below the directory it
// is built in; at most 2^62.
static int64_t tree_size(int32_t levels, int32_t dirs, int32_t files)
{
    constexpr int64_t most = INT64_C(1) << 62;
    auto add = [](int64_t a, int64_t b) { return a > most - b ? most : a + b; };
    auto multiply = [](int64_t a, int64_t b) { return b != 0 && a > most / b ? most : a * b; };
    if (dirs <= 1)
        return (int64_t)levels * dirs + (int64_t)files * (dirs == 0 ? 1 : levels);
    int64_t total = 0, width = 1; // width: directories at the level being counted
    for (int32_t level = 1; level <= levels && total < most; level++) {
        total = add(total, multiply(width, files)); // the files of the level above
        width = multiply(width, dirs);
        total = add(total, width);
    }
    return total;
}

void require_free_inodes(int64_t count)
{
    struct statvfs fs;
    if (count <= 0 || statvfs(".", &fs) != 0 || fs.f_files == 0)
        return; // a file system that states no number of inodes has no fixed limit
    if ((uint64_t)count > (uint64_t)fs.f_favail)
        probe_fatal(0, "%lld files asked for, but the file system of '%s' has %llu free inodes", (long long)count,
                    settings.target ? settings.target : ".", (unsigned long long)fs.f_favail);
}

void tree_build(int32_t levels, int32_t dirs, int32_t files)
{
    if (levels <= 0)
        return;
    require_free_inodes(tree_size(levels, dirs, files));
    char name[32];
    std::vector<int32_t> next_dir(1, 0);
    while (!next_dir.empty()) {
        int32_t depth = (int32_t)next_dir.size() - 1;
        if (next_dir.back() < dirs) {
            numbered_name(name, "dir", next_dir.back()++);
            if (unix_nt_mkdir(name, 0777) != 0)
                probe_fatal(errno, "mkdir %s failed", name);
            dirs_made++;
            if (levels - depth > 1) {
                if (chdir(name) != 0)
                    probe_fatal(errno, "chdir %s failed", name);
                next_dir.push_back(0);
            }
            continue;
        }
        for (int32_t j = 0; j < files; j++) {
            numbered_name(name, "fil", j);
            int fd = unix_nt_open(name, CREATE_FLAGS, 0666);
            if (fd < 0)
                probe_fatal(errno, "creat %s failed", name);
            files_made++;
            if (unix_nt_close(fd) != 0)
                probe_fatal(errno, "close %s failed", name);
        }
        next_dir.pop_back();
        if (!next_dir.empty() && chdir("..") != 0)
            probe_fatal(errno, "chdir .. failed");
    }
}

void setup_fresh_testdir()
{
    testdir_resolve();
    testdir_recreate();
    probe_announce();
}

void setup_testdir_with_files()
{
    testdir_resolve();
    testdir_recreate();
    tree_build(1, 0, settings.file_count);
    probe_announce();
}

void setup_existing_testdir()
{
    testdir_resolve();
    nt_stat64 st;
    if (unix_nt_stati64(settings.target, &st) != 0)
        probe_fatal(errno, "stat of test dir '%s' failed", settings.target);
    probe_announce();
}

void setup_existing_testdir_entered()
{
    setup_existing_testdir();
    if (chdir(settings.target) != 0)
        probe_fatal(errno, "chdir '%s' failed", settings.target);
}

// The view root of the host stand-in.
const char *view_root_path() { return host_view_root_path(); }

// True when an entry of the current directory bears `name`.
static bool name_taken(const char *name)
{
    DIR *stream = opendir(".");
    if (stream == nullptr)
        return false;
    bool taken = false;
    while (struct dirent *entry = readdir(stream)) {
        if (strcmp(entry->d_name, name) == 0) {
            taken = true;
            break;
        }
    }
    closedir(stream);
    return taken;
}

char *unique_name(char *name_template)
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t length = strlen(name_template);
    if (length < 6 || strcmp(name_template + length - 6, "XXXXXX") != 0)
        return name_template;
    char *x = name_template + length - 6;
    // Candidates count up from a start taken from the process id, so that
    // processes sharing a directory rarely meet; every candidate is new.
    uint32_t start = (uint32_t)getpid() * 2654435761u;
    for (uint32_t attempt = 0;; attempt++) {
        uint32_t value = start + attempt;
        for (int i = 5; i >= 0; i--) {
            x[i] = digits[value % 36];
            value /= 36;
        }
        if (!name_taken(name_template))
            return name_template;
    }
}
