// kelnsuite: every file-system test of kelnprobe on each of several
// directories, one verdict a test and directory, printed as a matrix.
//
// Each test runs in a directory of its own, made in the directory under
// test, marked as a test directory, and removed afterwards, also when the
// run is interrupted (SIGINT, SIGTERM, SIGHUP). kelnprobe is the one beside
// this program; it runs with the test's directory as its current directory,
// so that names with blanks or newlines never reach its command line.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "suite.h"

extern char **environ;

namespace {

const char PROGRAM[] = "kelnsuite";
const char MARKER[] = "ismtest.dir";

// The exit statuses.
enum { EXIT_PASSED = 0, EXIT_FAILED = 1, EXIT_TROUBLE = 2 };

// A directory under test: as given, open, its file system, and its real
// path (for a test that is given it as a second directory).
struct Place {
    std::string given;
    int fd;
    dev_t dev;
    std::string real_path;
};

// A test directory of the suite's own: its name in the place it is made in.
struct OwnDir {
    const Place *place = nullptr;
    std::string name;
    int fd = -1;
};

struct Verdict {
    std::string word; // "pass", "FAIL", "n/a"
    std::string detail;
    bool own_trouble = false; // kelnsuite's own work failed, not the test
};

volatile sig_atomic_t stop_signal;

void note_signal(int signal_number) { stop_signal = signal_number; }

[[noreturn]] void usage_error(const char *format, const char *what)
{
    fprintf(stderr, "%s: ", PROGRAM);
    fprintf(stderr, format, what);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", PROGRAM);
    exit(EXIT_TROUBLE);
}

void print_help()
{
    printf("Usage: %s [OPTION]... DIR...\n"
           "Run every file-system test of kelnprobe on each DIR and print the verdicts\n"
           "as a matrix: a row per test, a column per DIR.\n"
           "\n"
           "Each test runs in a directory of its own, kelnsuite-XXXXXX, made in DIR,\n"
           "marked as a test directory and removed afterwards, also when kelnsuite is\n"
           "interrupted. Nothing else in DIR is touched.\n"
           "\n"
           "  -c, --count=N   run each test that repeats N times (default 1)\n"
           "      --tsv       print TEST<TAB>DIR<TAB>VERDICT<TAB>DETAIL lines instead of the\n"
           "                  matrix; the line of totals then goes to standard error\n"
           "  -h, --help      show this help and exit\n"
           "  -V, --version   show the version and exit\n"
           "\n"
           "A verdict is \"pass\", \"FAIL\" with the test's first error line, or \"n/a\"\n"
           "with the reason the test could not run; xdev runs its cross-file-system\n"
           "half only when another DIR is on another file system. The last line counts\n"
           "the tests passed and failed. Tabs, newlines, other control characters and\n"
           "backslashes in names and details are shown as \\t, \\n, \\ooo and \\\\.\n"
           "Progress goes to standard error when it is a terminal.\n"
           "\n"
           "Exit status: 0 when no test failed, 1 when a test failed, 2 on a usage\n"
           "error or when kelnsuite could not do its own work (a DIR it cannot use, a\n"
           "directory of its own it could not remove, output it could not write);\n"
           "128 + the signal when interrupted.\n",
           PROGRAM);
}

// A text fit for one line and one TSV field.
std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char octal[8];
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else
            out += (char)c;
    }
    return out;
}

// The count of -c: digits only, 1 to INT_MAX.
int parse_count(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long value = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : 0;
    if (end == nullptr || *end != '\0' || errno != 0 || value < 1 || value > INT_MAX)
        usage_error("invalid count '%s' (a whole number from 1)", text);
    return (int)value;
}

// kelnprobe, from the directory this program was run from.
std::string find_kelnprobe()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "%s: cannot find where it runs from: %s\n", PROGRAM, strerror(errno));
        exit(EXIT_TROUBLE);
    }
    self[length] = '\0';
    std::string path = std::string(self, strrchr(self, '/') - self) + "/kelnprobe";
    if (access(path.c_str(), X_OK) != 0) {
        fprintf(stderr, "%s: %s: %s (kelnprobe belongs beside kelnsuite)\n", PROGRAM, path.c_str(), strerror(errno));
        exit(EXIT_TROUBLE);
    }
    return path;
}

// *** Directories of the suite's own ***

// Makes a fresh directory kelnsuite-XXXXXX in `place`, marked as a test
// directory. False with errno set when it cannot.
bool make_own_dir(const Place &place, OwnDir &own)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random)
            return false;
        std::string name = "kelnsuite-";
        for (unsigned char r : random)
            name += letters[r % 36];
        if (mkdirat(place.fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        own = OwnDir{&place, name, openat(place.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        int marker = own.fd < 0 ? -1 : openat(own.fd, MARKER, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (marker >= 0 && close(marker) == 0)
            return true;
        int error = errno;
        if (own.fd >= 0)
            close(own.fd);
        unlinkat(place.fd, name.c_str(), AT_REMOVEDIR);
        errno = error;
        return false;
    }
    errno = EEXIST;
    return false;
}

bool remove_entry(int dir, const char *name);

// Removes everything in the directory open at `fd` (the descriptor stays
// open), never following a link. False (errno set) when something stays.
bool empty_directory(int fd)
{
    int reading = dup(fd);
    DIR *stream = reading < 0 ? nullptr : fdopendir(reading);
    if (stream == nullptr) {
        if (reading >= 0)
            close(reading);
        return false;
    }
    // A file system may skip entries of a directory read while they go:
    // read it again, a few times at most, while that removes more.
    bool empty = false, removed_some = true;
    for (int pass = 0; pass < 3 && removed_some && !empty; pass++) {
        removed_some = false;
        empty = true;
        rewinddir(stream);
        while (struct dirent *entry = readdir(stream)) {
            const char *entry_name = entry->d_name;
            if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0)
                continue;
            if (remove_entry(fd, entry_name))
                removed_some = true;
            else
                empty = false;
        }
    }
    int error = errno;
    closedir(stream);
    errno = error;
    return empty;
}

// Removes the entry `name` of the directory open at `dir` and everything
// below it, never following a link. False (errno set) when something stays.
bool remove_entry(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && fchmodat(dir, name, 0700, 0) == 0)
        fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = empty_directory(fd) && unlinkat(dir, name, AT_REMOVEDIR) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return removed;
}

// Removes a directory of the suite's own: what is in the directory it made
// (through its descriptor), then the name, if the name still leads to it.
// Says so on standard error when it cannot; false then.
bool remove_own_dir(OwnDir &own)
{
    if (own.place == nullptr)
        return true;
    std::string shown = escaped(own.place->given) + "/" + own.name;
    struct stat made, named;
    bool removed = false;
    if (!empty_directory(own.fd))
        fprintf(stderr, "%s: cannot empty %s: %s\n", PROGRAM, shown.c_str(), strerror(errno));
    else if (fstat(own.fd, &made) != 0 || fstatat(own.place->fd, own.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             made.st_dev != named.st_dev || made.st_ino != named.st_ino)
        fprintf(stderr, "%s: %s is no longer the directory kelnsuite made; left alone\n", PROGRAM, shown.c_str());
    else if (unlinkat(own.place->fd, own.name.c_str(), AT_REMOVEDIR) != 0)
        fprintf(stderr, "%s: cannot remove %s: %s\n", PROGRAM, shown.c_str(), strerror(errno));
    else
        removed = true;
    close(own.fd);
    own = OwnDir{};
    return removed;
}

// *** Running kelnprobe ***

struct Outcome {
    int status = 0; // as waitpid gives it
    std::string out, err;
};

// The environment of kelnprobe: the caller's, without what would send it
// to another test directory or past its question.
std::vector<char *> probe_environment()
{
    std::vector<char *> env;
    for (char **entry = environ; *entry; entry++)
        if (strncmp(*entry, "KELTESTDIR=", 11) != 0 && strncmp(*entry, "TESTBINDIR=", 11) != 0)
            env.push_back(*entry);
    env.push_back(nullptr);
    return env;
}

// The words of a blank-separated text.
void add_words(std::vector<std::string> &args, const char *text)
{
    std::string word;
    for (const char *p = text;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                args.push_back(word);
            word.clear();
            if (*p == '\0')
                return;
        } else {
            word += *p;
        }
    }
}

// How much of each output is kept: the start of standard error, whose first
// line counts, and the end of standard output, where the "ok" line is.
const size_t OUTPUT_KEPT = 65536;

// Runs kelnprobe with `args` in the directory open at `dir_fd`. A stop
// signal kills it. False when it could not be started (errno set).
bool run_probe(const std::string &kelnprobe, const std::vector<std::string> &args, int dir_fd, Outcome &outcome)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(kelnprobe.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env = probe_environment();

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || fchdir(dir_fd) != 0)
            _exit(127);
        execve(argv[0], argv.data(), env.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        int error = errno;
        close(out[0]);
        close(err[0]);
        errno = error;
        return false;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&outcome.out, &outcome.err};
    int open_outputs = 2;
    while (open_outputs > 0) {
        if (stop_signal)
            kill(pid, SIGKILL);
        if (poll(fds, 2, -1) < 0)
            continue; // interrupted: the stop is seen above
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::string &text = *texts[i];
                if (text.size() < OUTPUT_KEPT || i == 0)
                    text.append(buffer, (size_t)got);
                if (i == 0 && text.size() > OUTPUT_KEPT)
                    text.erase(0, text.size() - OUTPUT_KEPT);
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_outputs--;
            }
        }
    }
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// The first line of an output, without its line end.
std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

Verdict judge(const char *test, const Outcome &outcome)
{
    if (WIFSIGNALED(outcome.status)) {
        int signal_number = WTERMSIG(outcome.status);
        return {"FAIL", "killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")"};
    }
    std::string error = first_line(outcome.err);
    int code = WEXITSTATUS(outcome.status);
    std::string ok_line = std::string("\t") + test + " ok.\n";
    bool ok = outcome.out.size() >= ok_line.size() &&
              outcome.out.compare(outcome.out.size() - ok_line.size(), ok_line.size(), ok_line) == 0;
    if (code == 0 && ok)
        return {"pass", ""};
    if (code == 0 && !error.empty())
        return {"n/a", error}; // a test that could not run says why and ends with 0
    if (!error.empty())
        return {"FAIL", error};
    return {"FAIL", code == 0 ? "ended without its ok line" : "exit status " + std::to_string(code)};
}

// The arguments of kelnprobe for `test`, after the test name.
std::vector<std::string> test_args(const SuiteTest &test, int count, const std::string &other_dir)
{
    std::vector<std::string> args = {test.name};
    if (test.uses & SUITE_REPEAT)
        args.insert(args.end(), {"-c", std::to_string(count)});
    if (test.uses & SUITE_FILES_PER_PASS)
        args.insert(args.end(), {"-f", std::to_string(count > 5 ? count : 5)});
    add_words(args, test.operands);
    if ((test.uses & SUITE_OTHER_DIR) && !other_dir.empty())
        args.push_back(other_dir);
    return args;
}

// *** The run ***

struct Run {
    std::string kelnprobe;
    int count = 1;
    std::vector<Place> places;
    std::vector<std::vector<Verdict>> verdicts; // [test][place]
    bool trouble = false;                       // kelnsuite's own work failed somewhere
    OwnDir own, other;                          // the directories of the test running now
};

// Removes what the test running now has made, then ends as the signal
// would have ended the program.
[[noreturn]] void stop(Run &run)
{
    remove_own_dir(run.own);
    remove_own_dir(run.other);
    if (isatty(2))
        fprintf(stderr, "\r\033[K");
    int signal_number = stop_signal;
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    _exit(128 + signal_number);
}

// The first other place on another file system, for xdev's second directory.
const Place *other_file_system(const Run &run, const Place &place)
{
    for (const Place &candidate : run.places)
        if (candidate.dev != place.dev && !candidate.real_path.empty())
            return &candidate;
    return nullptr;
}

// Runs kelnprobe and stops the whole run when a stop signal came meanwhile.
// False when it could not be started.
bool run_probe_or_stop(Run &run, const std::vector<std::string> &args, Outcome &outcome)
{
    bool started = run_probe(run.kelnprobe, args, run.own.fd, outcome);
    if (stop_signal)
        stop(run);
    return started;
}

// Runs `test` in a directory of its own in `place` (and, for a test that
// takes one, a second on another file system), first making its tree.
Verdict run_in_own_dirs(Run &run, const SuiteTest &test, const Place &place)
{
    if (!make_own_dir(place, run.own))
        return {"FAIL", std::string("cannot make a test directory: ") + strerror(errno), true};
    std::string other_dir;
    const Place *other_place = (test.uses & SUITE_OTHER_DIR) ? other_file_system(run, place) : nullptr;
    if (other_place != nullptr) {
        if (!make_own_dir(*other_place, run.other))
            return {"FAIL", std::string("cannot make a second test directory: ") + strerror(errno), true};
        other_dir = other_place->real_path + "/" + run.other.name;
    }
    Outcome outcome;
    if (test.prepare != nullptr) {
        std::vector<std::string> args = {"mktree", "-s"};
        add_words(args, test.prepare);
        if (!run_probe_or_stop(run, args, outcome))
            return {"FAIL", std::string("cannot run kelnprobe: ") + strerror(errno), true};
        if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0 || !outcome.err.empty()) {
            Verdict made = judge("mktree", outcome);
            return {"FAIL", "making its tree: " + made.detail};
        }
        outcome = Outcome{};
    }
    if (!run_probe_or_stop(run, test_args(test, run.count, other_dir), outcome))
        return {"FAIL", std::string("cannot run kelnprobe: ") + strerror(errno), true};
    return judge(test.name, outcome);
}

Verdict run_one(Run &run, const SuiteTest &test, const Place &place)
{
    Verdict verdict = run_in_own_dirs(run, test, place);
    bool removed = remove_own_dir(run.own);
    removed = remove_own_dir(run.other) && removed;
    if (!removed || verdict.own_trouble)
        run.trouble = true;
    return verdict;
}

void print_matrix(const Run &run)
{
    size_t name_width = 4;
    for (int t = 0; t < SUITE_TEST_COUNT; t++)
        name_width = std::max(name_width, strlen(suite_tests[t].name));
    // Cells, with notes numbered in the order they appear.
    std::vector<std::vector<std::string>> cells(SUITE_TEST_COUNT);
    std::vector<std::string> notes;
    std::vector<size_t> widths;
    for (const Place &place : run.places)
        widths.push_back(escaped(place.given).size());
    for (int t = 0; t < SUITE_TEST_COUNT; t++) {
        for (size_t p = 0; p < run.places.size(); p++) {
            const Verdict &verdict = run.verdicts[t][p];
            std::string cell = verdict.word;
            if (!verdict.detail.empty()) {
                notes.push_back(std::string(suite_tests[t].name) + " on " + escaped(run.places[p].given) + ": " +
                                escaped(verdict.detail));
                cell += " [" + std::to_string(notes.size()) + "]";
            }
            widths[p] = std::max(widths[p], cell.size());
            cells[t].push_back(cell);
        }
    }
    // A line of the matrix: each column as wide as its widest cell, the last
    // without blanks after it.
    auto print_line = [&](const char *first, const std::vector<std::string> &row) {
        std::string line = first;
        line.resize(name_width, ' ');
        for (size_t p = 0; p < row.size(); p++) {
            std::string cell = row[p];
            if (p + 1 < row.size())
                cell.resize(widths[p], ' ');
            line += "  " + cell;
        }
        printf("%s\n", line.c_str());
    };
    std::vector<std::string> header;
    for (const Place &place : run.places)
        header.push_back(escaped(place.given));
    print_line("test", header);
    for (int t = 0; t < SUITE_TEST_COUNT; t++)
        print_line(suite_tests[t].name, cells[t]);
    for (size_t n = 0; n < notes.size(); n++)
        printf("[%zu] %s\n", n + 1, notes[n].c_str());
}

void print_tsv(const Run &run)
{
    for (int t = 0; t < SUITE_TEST_COUNT; t++)
        for (size_t p = 0; p < run.places.size(); p++)
            printf("%s\t%s\t%s\t%s\n", suite_tests[t].name, escaped(run.places[p].given).c_str(),
                   run.verdicts[t][p].word.c_str(), escaped(run.verdicts[t][p].detail).c_str());
}

// Opens each directory given; a directory kelnsuite cannot work in ends the
// program before any test runs.
void open_places(Run &run, char **names, int count)
{
    for (int i = 0; i < count; i++) {
        Place place{names[i], open(names[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0, ""};
        struct stat st;
        if (place.fd < 0 || fstat(place.fd, &st) != 0) {
            fprintf(stderr, "%s: %s: %s\n", PROGRAM, escaped(names[i]).c_str(), strerror(errno));
            exit(EXIT_TROUBLE);
        }
        place.dev = st.st_dev;
        if (char *real = realpath(names[i], nullptr)) {
            place.real_path = real;
            free(real);
        }
        run.places.push_back(place);
    }
    for (Place &place : run.places) {
        OwnDir trial;
        if (!make_own_dir(place, trial)) {
            fprintf(stderr, "%s: %s: cannot make a test directory there: %s\n", PROGRAM, escaped(place.given).c_str(),
                    strerror(errno));
            exit(EXIT_TROUBLE);
        }
        if (!remove_own_dir(trial))
            exit(EXIT_TROUBLE);
    }
}

void catch_stop_signals()
{
    struct sigaction action = {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    Run run;
    bool tsv = false;
    // Long options have values of 256 and up, so that a refused option is a
    // short one exactly when optopt is a character.
    enum { OPTION_TSV = 256, OPTION_COUNT, OPTION_HELP, OPTION_VERSION };
    static const struct option options[] = {
        {"count", required_argument, nullptr, OPTION_COUNT},
        {"tsv", no_argument, nullptr, OPTION_TSV},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":c:hV", options, nullptr)) != -1;) {
        switch (option) {
        case 'c':
        case OPTION_COUNT:
            run.count = parse_count(optarg);
            break;
        case OPTION_TSV:
            tsv = true;
            break;
        case 'h':
        case OPTION_HELP:
            print_help();
            return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_PASSED : EXIT_TROUBLE;
        case 'V':
        case OPTION_VERSION:
            printf("%s (keln client programs) %s\n", PROGRAM, KELN_VERSION);
            return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_PASSED : EXIT_TROUBLE;
        default: {
            std::string word = optopt > 0 && optopt < 256 ? std::string("-") + (char)optopt : argv[optind - 1];
            word = escaped(word.substr(0, word.find('=')));
            if (option == ':')
                usage_error("option '%s' needs a value", word.c_str());
            else if (optopt >= 256)
                usage_error("option '%s' takes no value", word.c_str());
            usage_error("unknown option '%s'", word.c_str());
        }
        }
    }
    if (optind >= argc)
        usage_error("%s", "no directory given");

    catch_stop_signals();
    run.kelnprobe = find_kelnprobe();
    open_places(run, argv + optind, argc - optind);

    bool progress = isatty(2);
    int total = SUITE_TEST_COUNT * (int)run.places.size(), done = 0;
    run.verdicts.assign(SUITE_TEST_COUNT, std::vector<Verdict>(run.places.size()));
    for (size_t p = 0; p < run.places.size(); p++) {
        for (int t = 0; t < SUITE_TEST_COUNT; t++) {
            if (stop_signal)
                stop(run);
            if (progress)
                fprintf(stderr, "\r\033[K[%d/%d] %s on %s", ++done, total, suite_tests[t].name,
                        escaped(run.places[p].given).c_str());
            run.verdicts[t][p] = run_one(run, suite_tests[t], run.places[p]);
        }
    }
    if (progress)
        fprintf(stderr, "\r\033[K");

    int passed = 0, failed = 0;
    for (const std::vector<Verdict> &row : run.verdicts)
        for (const Verdict &verdict : row) {
            passed += verdict.word == "pass";
            failed += verdict.word == "FAIL";
        }
    if (tsv) {
        print_tsv(run);
        fprintf(stderr, "%d passed, %d failed\n", passed, failed);
    } else {
        print_matrix(run);
        printf("%d passed, %d failed\n", passed, failed);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: cannot write the results: %s\n", PROGRAM, strerror(errno));
        return EXIT_TROUBLE;
    }
    return run.trouble ? EXIT_TROUBLE : failed > 0 ? EXIT_FAILED : EXIT_PASSED;
}
