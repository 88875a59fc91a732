// Test directories: choosing, checking, emptying and making them; numbered
// trees of directories and files; the shared setups of the file-system tests.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "nt.h"

constexpr const char TESTDIR_MARKER[] = "ismtest.dir";

// Counters of the tree builder and remover.
extern int32_t dirs_made, files_made, dirs_removed, files_removed;

// True when the record is a directory's.
inline bool is_directory(const nt_stat64 &st) { return (st.st_mode & 0xF000) == 0x4000; }

void testdir_resolve();
void testdir_recreate();
// Both walk any depth without deep recursion; the remover never follows a
// symbolic link below the named directory, it removes the link itself.
void tree_build(int32_t levels, int32_t dirs, int32_t files);
void tree_remove(const char *parent, const char *name);

// Setup operations.
void setup_fresh_testdir();
void setup_testdir_with_files();
void setup_existing_testdir();
// setup_existing_testdir, then the test directory becomes the current one:
// for tests that make and remove files of their own in it.
void setup_existing_testdir_entered();

// Refuses, before the first of them is made, `count` new files when the
// current directory's file system has fewer free inodes, naming that number.
void require_free_inodes(int64_t count);

const char *view_root_path();

// Replaces the six X's that end `name_template` (in place), once, so that no
// entry of the current directory bears the name; returns `name_template`.
char *unique_name(char *name_template);

// Path texts are built in buffers of this size; a text that does not fit
// ends the process with a clear line instead of being cut or overrun.
constexpr int PATH_BUFFER_SIZE = 1024;
void format_path(char (&buffer)[PATH_BUFFER_SIZE], const char *format, ...) __attribute__((format(printf, 2, 3)));

// A numbered tree name: prefix and the number, never negative, in at least
// five digits ("%s%05d").
void numbered_name(char (&buffer)[32], const char *prefix, int32_t number);

// The status to report for a read or write that moved `result` bytes instead
// of the asked count: its errno only when the call itself failed.
int transfer_status(ssize_t result);

// A depth-first walk of a directory tree through descriptors: the current
// directory never changes, no level is entered through a symbolic link, and
// no depth costs call stack. Each level is read through its own descriptor
// (getdents64 into a buffer of the level), without a directory stream.
// Descriptors stay open for the deepest OPEN_LEVELS levels; a level above
// them is closed and opened again through ".." (and checked to be the same
// directory) when the walk climbs back to it.
class TreeWalk {
public:
    // `resume`: a level opened again continues where it was left (the stat
    // walk); otherwise it is read again from its start (the remover, whose
    // entries already read are gone).
    TreeWalk(const std::string &root_path, bool resume);
    ~TreeWalk();
    TreeWalk(const TreeWalk &) = delete;
    TreeWalk &operator=(const TreeWalk &) = delete;

    // Opens the root, `name` relative to the current directory, following a
    // link as the operand names it; false with errno set when it cannot.
    bool open_root(const char *name);
    // Opens the subdirectory `name` of the deepest level; false with errno
    // set (ENOTDIR or ELOOP for a non-directory or a link).
    bool descend(const char *name);
    // Closes the deepest level; the level above becomes the deepest. Returns
    // the closed level's name, valid until the next descend or ascend.
    const char *ascend();
    // The next entry of the deepest level, "." and ".." left out; null at
    // its end. A directory that cannot be read is fatal.
    struct dirent64 *next();
    int fd() const { return levels_.back().fd; }
    // Levels below the root (0 at the root).
    int depth() const { return (int)levels_.size() - 1; }
    // The path of the deepest level, or of its entry `entry`, for messages:
    // the root as given, then the names below; a path too long for a message
    // keeps its last characters behind "...".
    std::string path(const char *entry = nullptr) const;

private:
    struct Level {
        int fd; // -1 while closed
        std::string name;
        dev_t dev;
        ino_t ino;
        off_t position;    // where reading resumes: the offset after the last entry returned
        size_t next, used; // the entries not yet returned: buffer bytes [next, used)
    };
    static constexpr size_t OPEN_LEVELS = 64;
    static constexpr size_t BUFFER_SIZE = 32768;
    bool push(int fd, const char *name);
    void reopen(size_t index);
    std::string root_path_;
    bool resume_;
    std::vector<Level> levels_;
    // One read buffer per depth, kept for the next directory at that depth.
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::string closed_name_;
};

// A path shortened for a message: at most PATH_BUFFER_SIZE - 1 characters.
std::string message_path(const std::string &path);

// The path that names `name` in messages: "parent/name", or the name alone
// when the parent is null or empty.
std::string display_path(const char *parent, const char *name);
