// Running a built program as a user would, in a scratch directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A directory of its own for one test, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunOptions {
    std::string cwd;                                        // default: the scratch directory
    std::vector<std::pair<std::string, std::string>> env;   // added to (or replacing) the base
    std::vector<std::string> unset;                         // removed from the base
    std::string input;                                      // standard input
    int timeout_seconds = 60;
    std::vector<int> ignored_signals, blocked_signals;      // as a caller may leave them
};

struct RunResult {
    int exit_code = -1;   // the exit status; 128 + the signal for a killed program
    bool timed_out = false;
    std::string out, err;
};

// The full path of a program built by this project, to run it (in a cross
// build a script that runs it under the emulator).
std::string program_path(const std::string &name);

// Whether the programs run under an emulator (a cross build's tests).
bool under_emulator();

// The program's executable file itself, for a test that reads it.
std::string program_file(const std::string &name);

// fork(), throwing when it fails, so that a test never holds -1 as the id
// of a process that it will signal.
pid_t fork_child();

// Runs program with args in a small environment: PATH, LANG=C, and HOME,
// TMPDIR and KELN_HOST inside `scratch`, then RunOptions::env.
RunResult run_program(const ScratchDir &scratch, const std::string &program,
                      const std::vector<std::string> &args, const RunOptions &options = {});

// The same in two steps, for a test that acts on the program while it runs:
// the program is started (in a process group of its own), then its input fed,
// its output collected and its end awaited (the group killed at the timeout).
struct StartedProgram {
    int pid = -1;
    int in = -1, out = -1, err = -1;
    std::string input;
    int timeout_seconds = 60;
};
StartedProgram start_program(const ScratchDir &scratch, const std::string &program,
                             const std::vector<std::string> &args, const RunOptions &options = {});
RunResult finish_program(StartedProgram &started);

// Runs a copy of program as the user nobody, for a check that the superuser
// would pass by right. The copy lies in scratch/nobody, a directory of
// nobody's that is also its HOME and TMPDIR; the scratch directory is opened
// for nobody to pass through; a later call runs in the same directory. ""
// and the run, or why this machine cannot.
std::string run_as_nobody(const ScratchDir &scratch, const std::string &program, const std::vector<std::string> &args,
                          RunOptions options, RunResult &result);

// Small file helpers for fixtures.
void write_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path);
bool path_exists(const std::string &path);
// Waits up to `seconds` for path to exist; whether it does.
bool wait_for_path(const std::string &path, int seconds = 10);
// A text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string &text);
