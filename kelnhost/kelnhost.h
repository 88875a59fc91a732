// kelnhost: what its verbs share. The command line (kelnhost.cpp) parses the
// options of the verb named, then calls its handler with them.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The options given to a verb, by long name with their values ("" for an
// option without a value), and its operands.
struct Args {
    std::map<std::string, std::string> options;
    std::vector<std::string> operands;
    bool given(const char *name) const { return options.count(name) != 0; }
    std::string value(const char *name) const { return given(name) ? options.at(name) : std::string(); }
};

// Ends with a usage error of the verb running: "kelnhost: VERB: MESSAGE",
// then where the verb's help is; exit status 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *format, ...);
// Ends with a refusal of the host (its own account when it gave one); exit status 1.
[[noreturn]] void refused(const std::string &what, int status);
// Ends with a refusal of the host state as a whole.
[[noreturn]] void refused_state(int status);
// The operand `text` as a number from 1 to 2^32-1, else a usage error that
// calls it not a WHAT.
uint32_t number_operand(const std::string &text, const char *what);
// The state directory checked, and what an interrupted command left mended;
// what could not be mended is said on standard error and stops no verb.
void ready();

// Standard output: everything kelnhost prints goes through print, so that a
// failed write is seen and reported when the verb ends.
void print(const std::string &text);
bool output_failed();

// ---- listings (listing.cpp) ------------------------------------------------

// One value of a listed record: a text, a number (its decimal digits) or a
// list of values, written in a field with `separator` between its items.
struct Value {
    enum Kind { TEXT, NUMBER, LIST } kind = TEXT;
    std::string text;
    std::vector<Value> items;
    char separator = ',';
};
Value text_value(const std::string &text);
template <typename Integer> Value number_value(Integer number) { return {Value::NUMBER, std::to_string(number), {}, ','}; }
Value list_value(const std::vector<Value> &items, char separator);

// Any text as a printed field: backslash, tab, line end and carriage return
// escaped as in the host's registries (\\ \t \n \r), any other control
// character as \xHH.
std::string field_text(const std::string &text);
// Any text as a JSON string; a byte that is not part of UTF-8 becomes U+FFFD.
std::string json_string(const std::string &text);

// Prints records one at a time in the format the options of a lister chose:
// fields separated by tabs; with --tsv after a header line of the column
// names; with --json an array of objects keyed by the column names.
class Listing {
public:
    enum Format { HUMAN, TSV, JSON };
    Listing(const Args &args, const std::vector<std::string> &columns);
    void row(const std::vector<Value> &values);
    void finish();
    const Format format;

private:
    void start();
    std::vector<std::string> columns;
    bool started = false;
};

// ---- the handlers of the verbs ---------------------------------------------
// setup.cpp: views, tags, VOBs, tunables
int mkview(const Args &args);
int rmview(const Args &args);
int mkvob(const Args &args);
int rmvob(const Args &args);
int mktag(const Args &args);
int rmtag(const Args &args);
int poolmap(const Args &args);
int mount(const Args &args);
int umount(const Args &args);
int tunable(const Args &args);
int root(const Args &args);
// records.cpp: the registries and journals, build sessions and builds
int lsview(const Args &args);
int lsvob(const Args &args);
int lscred(const Args &args);
int lsgrouporder(const Args &args);
int lsprimary(const Args &args);
int journal(const Args &args);
int mksession(const Args &args);
int rmsession(const Args &args);
int lssession(const Args &args);
int lsbuild(const Args &args);
// builds.cpp: what a build did, and what differs between two
int showbuild(const Args &args);
int diffbuild(const Args &args);

// The journals of the host, and what each holds.
struct Journal {
    const char *name, *holds;
};
extern const std::vector<Journal> JOURNALS;
