// kelnhost: sets up and shows the host that the stand-in libraries simulate.
// The command line: a table of verbs, their options parsed with getopt_long,
// the help texts made from the table, standard output checked at the end.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "host.h"
#include "kelnhost.h"

namespace {

// One long option of a verb, named without its "--". A non-null `value` makes parse register it
// with getopt_long as required_argument; a null one makes it no_argument, and Args then records it
// with the value "".
struct Option {
    const char *name;
    const char *value;   // what the option's value stands for; nullptr: it takes none
    const char *help;
};

// TSV and JSON are the rows that every lister shares. Listing reads the names "tsv" and "json"
// from Args, so these names must match what chosen_format asks for.
const Option TSV = {"tsv", nullptr, "a header line naming the fields, then one record a line"};
const Option JSON = {"json", nullptr, "the records as a JSON array of objects keyed by those names"};
// The `most` of verbs that take any number of operands. parse compares the count against it, so no
// count ever exceeds it.
const size_t MANY = SIZE_MAX;

// help is defined after VERBS, but the table's last row points at it, so it must be declared
// first.
int help(const Args &args);

// One row per verb: `help`, `help VERB`, the option parser and the bash
// completion (through `help --verbs`) all read this table. A new verb is a
// row here and a handler `int NAME(const Args &)` declared in kelnhost.h; the
// handler receives its options and operands checked against the row.
struct Verb {
    const char *name;
    const char *operands;   // as the synopsis shows them
    // parse checks these bounds after the options are taken off. With too many operands, the first
    // one past `most` is the one named in the error.
    size_t fewest, most;    // operands
    const char *summary;    // one line in the list of verbs
    const char *details;    // what `help VERB` says besides
    std::vector<Option> options;
    int (*run)(const Args &args);
};

// The rows are listed in this order by the general help and by `help --verbs`. find_verb takes the
// first row whose name matches, so each name must appear once.
const Verb VERBS[] = {
    {"mkview", "TAG", 1, 1, "create a view and tag it TAG",
     "Creates a view, tags it TAG and prints its directory under the view\n"
     "root, where each VOB appears. Its storage must not exist yet.",
     {{"auto", nullptr, "an automatic view, tagged under the automatic-view root"},
      {"storage", "DIR", "the view's storage (default STATE/view-storage/TAG.vws)"},
      {"host", "NAME", "the host name recorded for the view (default this host's)"},
      {"addr", "ADDRESS",
       "the view server's address: A.B.C.D:PORT, [IPV6]:PORT, family:N (an address\n"
       "of another family) or none; default 127.0.0.1 and a port derived from\n"
       "the view's UUID"}},
     mkview},
    {"mkvob", "VOB...", 1, MANY, "create and mount VOBs, one per VOB tag",
     "A VOB tag is \"name\" or \"/name\"; the VOB appears as TAGDIR/name in every view.",
     {{"storage", "DIR", "the VOB's storage, for one VOB only (default STATE/vob-storage/name.vbs)"},
      {"host", "NAME", "the host name recorded for the VOB (default this host's)"}},
     mkvob},
    {"rmview", "[TAG]", 0, 1, "remove a view: its tags, its storage with every file in it",
     "Names the view by its tag TAG, or by its storage with --storage.",
     {{"auto", nullptr, "TAG is a tag under the automatic-view root"},
      {"storage", "DIR", "remove the view whose storage is DIR"}},
     rmview},
    {"rmvob", "VOB...", 1, MANY, "remove VOBs: their directory in every view and their storage", "", {}, rmvob},
    {"mktag", "TAG STORAGE", 2, 2, "tag the view whose storage directory is STORAGE", "",
     {{"auto", nullptr, "tag it under the automatic-view root"}}, mktag},
    {"rmtag", "TAG", 1, 1, "remove a view tag", "", {{"auto", nullptr, "a tag under the automatic-view root"}}, rmtag},
    {"poolmap", "VOB PATTERN REPLACEMENT", 3, 3, "add a pool map to a VOB", "", {}, poolmap},
    {"mount", "VOB", 1, 1, "mount a VOB", "", {}, mount},
    {"umount", "VOB", 1, 1, "unmount a VOB", "", {}, umount},
    {"tunable", "NAME VALUE", 2, 2, "override a cache default on this host",
     "NAME is a tunable as getcache prints it (MNODEMAX, attrcache...), VALUE a\n32-bit number.", {}, tunable},
    {"root", "", 0, 0, "print the view root directory", "",
     {{"auto", nullptr, "print the automatic-view root"}}, root},
    {"lsview", "", 0, 0, "list views: tag, root (view or auto), UUID, server address, storage",
     "A view without a tag shows \"-\" as its tag.", {TSV, JSON}, lsview},
    {"lsvob", "", 0, 0, "list VOBs: tag, mounted or unmounted, UUID, family OID, storage, pool maps",
     "Each pool map follows its VOB on a line of its own, after a tab and\n"
     "\"pool map\": its pattern and replacement. With --tsv the field pool_maps\n"
     "holds them all, one map a line, pattern and replacement separated by a\n"
     "tab; with --json it is an array of [PATTERN, REPLACEMENT] pairs.",
     {TSV, JSON}, lsvob},
    {"lscred", "", 0, 0, "list the credential cache: user id, primary group id, groups, tick time", "",
     {TSV, JSON}, lscred},
    {"lsgrouporder", "", 0, 0, "list group-list orders: logon session, user id, groups", "", {TSV, JSON},
     lsgrouporder},
    {"lsprimary", "", 0, 0, "list primary groups set: pid, process start time, group id", "", {TSV, JSON},
     lsprimary},
    {"journal", "NAME", 1, 1, "print a journal of the host, one event a line, pid first",
     "Each event is the pid of the process that caused it, the event, then its\n"
     "details; with --tsv and --json the details are one field.",
     {TSV, JSON}, journal},
    {"mksession", "TAG", 1, 1, "open a build session in view TAG, print its number", "", {}, mksession},
    {"rmsession", "NUMBER", 1, 1, "free a build session", "", {}, rmsession},
    {"lssession", "", 0, 0, "list build sessions: number, view tag, reference time (UTC), open or free",
     "The host keeps every open session and the last 1000 freed ones.", {TSV, JSON}, lssession},
    {"lsbuild", "", 0, 0,
     "list builds: number, target, view tag, build handle, exit status (or\n"
     "running, incomplete), start and end (UTC), command",
     "The host keeps the last 1000 builds. A build runs from before its command\n"
     "starts; one whose tracerun was killed is incomplete.",
     {TSV, JSON}, lsbuild},
    {"showbuild", "NUMBER", 1, 1, "what a build did, as its audit recorded it",
     "The programs run, and the files read, written, removed, renamed, linked\n"
     "and looked for in vain, each file with its version as the build left it\n"
     "(the object identity of a file in a VOB, size and modification time of any\n"
     "other); apart, the temporaries that it made and removed again.",
     {{"tsv", nullptr,
       "one entry a line, KIND<TAB>PATH (two paths for rename, link and symlink),\n"
       "no header; refused for a build that has no record or was not audited"}},
     showbuild},
    {"diffbuild", "NUMBER NUMBER", 2, 2, "what differs between two builds",
     "What only one of the two builds did, and the inputs that both read or ran\n"
     "in another version. Temporaries, and the versions of what the builds wrote,\n"
     "are not compared. Nothing is printed when the builds did the same.",
     {}, diffbuild},
    {"help", "[VERB]", 0, 1, "print this help, or the help of VERB", "",
     {{"verbs", nullptr, "list the verbs, one a line"}, {"journals", nullptr, "list the journals, one a line"}},
     help},
};

// Printed in the general help between the usage lines and the list of verbs.
const char OVERVIEW[] =
    "Sets up and shows the host that the stand-in libraries simulate: its views,\n"
    "view tags, VOBs, cache defaults, credentials, build sessions and builds.\n"
    "The host state is the directory named by KELN_HOST (default\n"
    "${TMPDIR:-/tmp}/kelnhost-UID, made 0700 on first use).\n";

// Appended after the list of verbs, at the end of the general help.
const char CLOSING[] =
    "Options may follow the operands; \"--\" ends the options. 'kelnhost help VERB'\n"
    "(or 'kelnhost VERB --help') tells what a verb's options do.\n"
    "\n"
    "The listers (lsview, lsvob, lscred, lsgrouporder, lsprimary, lssession,\n"
    "lsbuild, journal) print one record a line, its fields separated by tabs;\n"
    "--tsv adds a header line naming the fields, --json prints an array of\n"
    "objects. In every field a backslash, tab, line end and carriage return are\n"
    "printed as \\\\, \\t, \\n and \\r, any other control character as \\xHH. With\n"
    "--tsv a field that holds a list (groups, pool maps, an event's details)\n"
    "holds its items so escaped and separated, then escaped once more.\n"
    "\n"
    "The state directory must be a directory of your own that no one else can\n"
    "write. Every verb first finishes or takes back what an interrupted one\n"
    "left half done, and what a killed tracerun left: its build session is\n"
    "freed, its shared tables removed, its build marked incomplete.\n"
    "\n"
    "Exit status: 0 when done, 1 when the host refused (the tag exists, no such\n"
    "VOB, the state directory cannot be used or holds a damaged line) or the\n"
    "output could not be written, 2 for bad usage.\n";

// main sets this before parsing the verb's options. usage_error reads running->name, so
// usage_error may only be called once running is set.
const Verb *running = nullptr;   // the verb whose errors are being reported
// Only the first failure is kept; later ones leave it alone. finish_output reports it and turns a
// zero status into 1.
int output_error = 0;            // errno of the first failed write to standard output

// "kelnhost: PREFIXMESSAGE", then the help to read: the verb's, or the
// general help when `verb` is null.
[[noreturn]] void usage_end(const std::string &prefix, const Verb *verb, const char *format, va_list args)
{
    fprintf(stderr, "kelnhost: %s", prefix.c_str());
    vfprintf(stderr, format, args);
    // With a verb, for example mkview, this prints "Try 'kelnhost help mkview'."; with no verb it
    // prints "Try 'kelnhost help'."
    fprintf(stderr, "\nTry 'kelnhost help%s%s'.\n", verb ? " " : "", verb ? verb->name : "");
    exit(2);
}

// A usage error that no verb's help answers (no verb, an unknown verb).
[[noreturn]] __attribute__((format(printf, 2, 3))) void general_usage_error(const char *prefix, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    usage_end(prefix, nullptr, format, args);
}

// A linear search of VERBS by exact name; it returns null for an unknown verb.
const Verb *find_verb(const std::string &name)
{
    for (const Verb &verb : VERBS)
        if (name == verb.name)
            return &verb;
    return nullptr;
}

std::string option_synopsis(const Option &option)
{
    // {"storage", "DIR"} becomes "--storage=DIR", and {"auto", nullptr} becomes "--auto".
    return std::string("--") + option.name + (option.value ? std::string("=") + option.value : "");
}

std::string synopsis(const Verb &verb)
{
    std::string text = verb.name;
    for (const Option &option : verb.options)
        text += " [" + option_synopsis(option) + "]";
    // Verbs with an empty operands text, such as root, get no trailing blank. mkvob gives "mkvob
    // [--storage=DIR] [--host=NAME] VOB...".
    return *verb.operands ? text + " " + verb.operands : text;
}

// A line broken at blanks to fit 80 columns, the lines after the first
// indented by `indent`.
std::string wrapped(const std::string &line, size_t indent)
{
    std::string text;
    size_t column = 0;
    // Each chunk runs from `at` up to the next blank after it, so every chunk after the first
    // carries its leading blank. Breaking is allowed only once the column is past `indent`, so a
    // word too long for a fresh line is still appended rather than broken again.
    for (size_t at = 0; at < line.size();) {
        size_t end = std::min(line.find(' ', at + 1), line.size());
        if (column > indent && column + end - at > 80) {
            text += "\n" + std::string(indent, ' ');
            column = indent;
            // The chunk's leading blank is dropped at the break. Example with indent 4: at column
            // 75, the chunk " [--host=NAME]" is 14 wide and 89 > 80, so a new line starts. The
            // chunk is written there without its blank, and the column becomes 4 + 13 = 17.
            at += line[at] == ' ';
        }
        text.append(line, at, end - at);
        column += end - at;
        at = end;
    }
    return text;
}

// Lines after the first indented by `indent`.
std::string indented(const std::string &text, size_t indent)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? "\n" + std::string(indent, ' ') : std::string(1, c);
    return out;
}

std::string general_help()
{
    std::string text = "Usage: kelnhost VERB [OPTIONS] [OPERANDS]\n"
                       "       kelnhost help [VERB]\n"
                       "       kelnhost --version\n\n";
    text += std::string(OVERVIEW) + "\nVerbs:\n";
    for (const Verb &verb : VERBS)
        text += wrapped("  " + synopsis(verb), 4) + "\n      " + indented(verb.summary, 6) + "\n";
    return text + "\n" + CLOSING;
}

std::string verb_help(const Verb &verb)
{
    // 16 is the width of "Usage: kelnhost ", so the continuation lines of the synopsis start under
    // the verb's name.
    std::string text = wrapped("Usage: kelnhost " + synopsis(verb), 16) + "\n\n";
    std::string summary = verb.summary;
    // Every row has a non-empty summary. "create a view and tag it TAG" becomes "Create a view and
    // tag it TAG." once the period is added.
    summary[0] = (char)toupper((unsigned char)summary[0]);
    text += summary + ".\n";
    if (*verb.details)
        text += std::string(verb.details) + "\n";
    // The journal verb is recognised by its handler. Each journal's name is padded to a column of
    // 15 before what it holds.
    if (verb.run == journal) {
        text += "\nJournals:\n";
        for (const Journal &each : JOURNALS)
            text += "  " + std::string(each.name) + std::string(15 - strlen(each.name), ' ') + each.holds + "\n";
    }
    text += "\nOptions:\n";
    for (const Option &option : verb.options) {
        std::string name = option_synopsis(option);
        text += "  " + name + "\n      " + indented(option.help, 6) + "\n";
    }
    // Every verb accepts -h and --help, because parse adds them to each verb's options, so they
    // are listed last for all verbs.
    return text + "  -h, --help\n      print this help\n";
}

int help(const Args &args)
{
    // The three tests count as 0 or 1 each. `help --verbs mkview` sums to 2 and is refused.
    if (args.given("verbs") + args.given("journals") + !args.operands.empty() > 1)
        usage_error("--verbs, --journals and a VERB exclude each other");
    if (args.given("verbs"))
        for (const Verb &verb : VERBS)
            print(std::string(verb.name) + "\n");
    else if (args.given("journals"))
        for (const Journal &each : JOURNALS)
            print(std::string(each.name) + "\n");
    else if (args.operands.empty())
        print(general_help());
    else if (const Verb *verb = find_verb(args.operands[0]))
        print(verb_help(*verb));
    else
        general_usage_error("help: ", "unknown verb '%s'", field_text(args.operands[0]).c_str());
    return 0;
}

// What is wrong with the option that getopt_long refused (its return `c`),
// the option as the command line spelt it. A long option's value is 0 or
// 256 and up, so a refused short option is the one whose optopt is a
// character.
std::string option_problem(const option *longs, char **argv, int c)
{
    std::string word;
    // For a refused short option, getopt_long leaves the character in optopt. --help has 'h' as
    // its value, so 'h' is excluded here, and a refused "--help=x" is spelt from argv instead.
    if (optopt > 0 && optopt < 256 && optopt != 'h') {
        word = std::string("-") + (char)optopt;
    } else {
        // argv[optind - 1] is the word getopt_long just consumed. Anything from '=' on is cut off,
        // so "--auto=yes" is reported as "--auto".
        word = argv[optind - 1];
        word = word.substr(0, word.find('='));
    }
    if (c == ':')
        return field_text(word) + " needs a value";
    size_t matches = 0;
    for (size_t i = 0; longs[i].name != nullptr; i++)
        matches += word.size() > 2 && ("--" + std::string(longs[i].name)).rfind(word, 0) == 0;
    if (matches == 1)
        return field_text(word) + " takes no value";
    return (matches > 1 ? "option '" : "unknown option '") + field_text(word) + (matches > 1 ? "' is ambiguous" : "'");
}

// The options and operands of `verb`, from argv[1] on (argv[0] names the verb).
Args parse(const Verb &verb, int argc, char **given)
{
    // A negative number is an operand (no option is a digit): getopt_long
    // sees it without its minus sign, then it is given back.
    std::vector<char *> argv(given, given + argc);
    // This is keyed by the pointer that getopt_long will hand back, not by its text. restored
    // looks that pointer up to turn "5" back into "-5".
    std::map<const char *, char *> negatives;
    for (char *&word : argv)
        if (word[0] == '-' && word[1] != '\0' && strspn(word + 1, "0123456789") == strlen(word + 1)) {
            negatives[word + 1] = word;
            word++;
        }
    auto restored = [&](char *word) { return negatives.count(word) ? negatives[word] : word; };
    std::vector<option> longs;
    for (const Option &each : verb.options)
        longs.push_back({each.name, each.value ? required_argument : no_argument, nullptr, 0});
    longs.push_back({"help", no_argument, nullptr, 'h'});
    // The all-zero row ends the table for getopt_long.
    longs.push_back({});
    Args args;
    // opterr = 0 silences getopt's own messages. The leading ':' in the optstring makes a missing
    // value return ':' rather than '?', which option_problem depends on.
    opterr = 0;
    // main has already scanned with getopt_long. With glibc, setting optind to 0 forces a full
    // reinitialisation rather than resuming from the old state.
    optind = 0;   // a fresh scan
    int c, index;
    // argv[0] is the verb's name, which getopt_long skips as the program name. The copy is
    // permuted, so options may follow operands.
    while ((c = getopt_long(argc, argv.data(), ":h", longs.data(), &index)) != -1) {
        if (c == 'h') {
            print(verb_help(verb));
            // The empty "help" entry tells main to stop without running the verb.
            args.options["help"];
            return args;
        }
        if (c == ':' || c == '?')
            usage_error("%s", option_problem(longs.data(), argv.data(), c).c_str());
        const Option &option = verb.options[index];
        // A value given empty, as in "--storage=", is refused even though getopt_long accepted it.
        if (option.value && *optarg == '\0')
            usage_error("--%s needs a value", option.name);
        // A repeated option keeps its last value.
        args.options[option.name] = option.value ? restored(optarg) : "";
    }
    // After the permutation, every word from optind on is an operand, and "--" has already been
    // consumed.
    for (int i = optind; i < argc; i++)
        args.operands.push_back(restored(argv[i]));
    if (args.operands.size() < verb.fewest)
        usage_error("missing operand (%s)", verb.operands);
    if (args.operands.size() > verb.most)
        usage_error("extra operand '%s'", field_text(args.operands[verb.most]).c_str());
    return args;
}

// Standard output written out and closed: a failed write fails the verb.
int finish_output(int status)
{
    // Flushing, then closing, brings out write errors that were held in stdio's buffer. After
    // this, nothing more can be printed.
    if (fflush(stdout) != 0 && output_error == 0)
        output_error = errno;
    if (fclose(stdout) != 0 && output_error == 0)
        output_error = errno;
    if (output_error == 0)
        return status;
    fprintf(stderr, "kelnhost: standard output: %s\n", strerror(output_error));
    // A verb's own nonzero status is kept. A verb that succeeded but whose output failed exits 1.
    return status != 0 ? status : 1;
}

std::string status_text(int status)
{
    // Known host codes get a name. Otherwise the status is reported as an errno the host carries,
    // or else as a bare number.
    switch (status) {
    case TBS_ST_NOT_FOUND:
        return "not found";
    case TBS_ST_VIEW_ERROR:
        return "no such view";
    case TBS_ST_UNK_VOB:
        return "no such VOB";
    case TBS_ST_EEXIST:
        return "exists already";
    case TBS_ST_EINVAL:
        return "invalid argument";
    case HOST_ST_DAMAGED:
        return "damaged registry";
    }
    if (host_status_errno(status) != 0)
        return strerror(host_status_errno(status));
    return "status " + std::to_string(status);
}

} // namespace

void usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The prefix names the verb running, as in "mkview: ". The hint then points at that verb's
    // help.
    usage_end(std::string(running->name) + ": ", running, format, args);
}

void refused(const std::string &what, int status)
{
    // The host's own account of the problem, when it gave one, replaces `what` and the status.
    if (!host_problem().empty())
        fprintf(stderr, "kelnhost: %s\n", field_text(host_problem()).c_str());
    else
        fprintf(stderr, "kelnhost: %s: %s\n", field_text(what).c_str(), status_text(status).c_str());
    exit(1);
}

void refused_state(int status)
{
    refused(std::string("host state ") + host_state_dir(), status);
}

uint32_t number_operand(const std::string &text, const char *what)
{
    errno = 0;
    unsigned long long number = strtoull(text.c_str(), nullptr, 10);
    // strtoull alone would accept a sign or leading blanks. The digit test refuses those, errno
    // catches overflow, and 0 and values above 2^32-1 are refused too. "007" gives 7; "4294967296"
    // and "-1" are usage errors.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno != 0 || number == 0 ||
        number > UINT32_MAX)
        usage_error("'%s' is not a %s", field_text(text).c_str(), what);
    return (uint32_t)number;
}

void ready()
{
    // A nonzero status from mending ends the command with exit status 1. Problems that mending
    // merely reports are written to standard error, and the verb goes on.
    int status = host_mend();
    if (status != 0)
        refused_state(status);
    for (const std::string &problem : host_mend_problems())
        fprintf(stderr, "kelnhost: %s\n", field_text(problem).c_str());
}

void print(const std::string &text)
{
    // A short write records errno, or EIO when errno was left at 0. Printing continues, and the
    // failure is reported when finish_output runs.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() && output_error == 0)
        output_error = errno != 0 ? errno : EIO;
}

// ferror also catches an error that stdio set without a short fwrite.
bool output_failed() { return output_error != 0 || ferror(stdout); }

int main(int argc, char **argv)
{
    // Options before the verb: help and version only.
    enum { VERSION = 256 };
    // 256 lies outside the character range, which keeps it apart from the optopt test in
    // option_problem. The '+' in the optstring stops at the verb, so the verb's own options are
    // left for parse.
    static const option globals[] = {{"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, VERSION}, {}};
    opterr = 0;
    int c;
    bool asked_help = false;
    while ((c = getopt_long(argc, argv, "+:h", globals, nullptr)) != -1) {
        if (c == 'h')
            asked_help = true;
        else if (c == VERSION) {
            print("kelnhost " KELNHOST_VERSION "\n");
            return finish_output(0);
        } else {
            general_usage_error("", "%s", option_problem(globals, argv, c).c_str());
        }
    }
    // A bare `kelnhost` writes the general help to standard error and exits 2, as bad usage. It
    // bypasses print, so no output check applies.
    if (optind == argc && !asked_help) {
        fputs(general_help().c_str(), stderr);
        return 2;
    }
    if (asked_help) {
        Args args;
        // `kelnhost --help mkvob` gives mkvob's help. Only the first word after the options is
        // passed on, and help checks whether it is a verb.
        if (optind < argc)
            args.operands.push_back(argv[optind]);
        // running is set so that a usage error raised inside help is reported under "help".
        running = find_verb("help");
        return finish_output(help(args));
    }
    running = find_verb(argv[optind]);
    if (running == nullptr)
        general_usage_error("", "unknown verb '%s'", field_text(argv[optind]).c_str());
    // Shifting by optind makes the verb's name parse's argv[0].
    Args args = parse(*running, argc - optind, argv + optind);
    // The verb's help has already been printed, so the verb is not run.
    if (args.given("help"))
        return finish_output(0);
    return finish_output(running->run(args));
}
