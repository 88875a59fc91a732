// bash completion as a user meets it: bash-completion's own loader, the
// installed completion file, and the programs and host it asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli.h"

namespace {

// Every test is skipped when this loader is missing.
const char BASH_COMPLETION[] = "/usr/share/bash-completion/bash_completion";

class Completion : public testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(BASH_COMPLETION))
            GTEST_SKIP() << BASH_COMPLETION << " is missing (the bash-completion package)";
    }

    // The words that bash offers after `line` (its last word being completed),
    // sorted; the completion function is the one for the line's first word.
    std::vector<std::string> complete(const std::string &line)
    {
        // The program is the text before the first space; for example, 'kelnprobe rdwr -b ' gives
        // kelnprobe.
        std::string program = line.substr(0, line.find(' '));
        // The script loads bash-completion and the program's completion file, then builds
        // COMP_WORDS from the line. A trailing space adds an empty word so the word being
        // completed is empty: 'kelnprobe rdwr -b ' gives COMP_CWORD 3, current word '' and
        // previous '-b'. The function named after -F in complete -p is then called, and COMPREPLY
        // is printed one word per line.
        std::string script = std::string("source ") + BASH_COMPLETION + "\n"
                             "source \"$COMPLETIONS/$PROGRAM\"\n"
                             "COMP_LINE=$LINE COMP_POINT=${#LINE}\n"
                             "read -ra COMP_WORDS <<<\"$LINE\"\n"
                             "[[ $LINE == *' ' ]] && COMP_WORDS+=('')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "function=$(complete -p \"$PROGRAM\" | sed 's/.*-F \\([^ ]*\\).*/\\1/')\n"
                             "\"$function\" \"$PROGRAM\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        RunOptions options;
        // The built programs' directory comes first on PATH, so programs the completion file calls
        // resolve to the built ones.
        std::string bin_dir = program_path("kelnprobe").substr(0, program_path("kelnprobe").rfind('/'));
        // The line, program and completion directory go in through the environment, so the script
        // never quotes them itself.
        options.env = {{"PATH", bin_dir + ":/usr/local/bin:/usr/bin:/bin"},
                       {"COMPLETIONS", KELN_COMPLETIONS},
                       {"PROGRAM", program},
                       {"LINE", line}};
        // bash runs in the scratch directory, so file-name completion lists only that directory's
        // files.
        RunResult result = run_program(scratch, "/bin/bash", {"-c", script}, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::vector<std::string> words;
        std::istringstream lines(result.out);
        // Empty lines are dropped and the rest sorted, so ElementsAre lists words alphabetically
        // and an empty reply matches IsEmpty.
        for (std::string word; std::getline(lines, word);)
            if (!word.empty())
                words.push_back(word);
        std::sort(words.begin(), words.end());
        return words;
    }

    // kelnhost runs in the same scratch directory that the completion runs in.
    RunResult kelnhost(const std::vector<std::string> &args) { return run_program(scratch, program_path("kelnhost"), args); }

    ScratchDir scratch;
};

using testing::ElementsAre;
using testing::IsEmpty;

TEST_F(Completion, KelnprobeOffersItsTestsByName)
{
    EXPECT_THAT(complete("kelnprobe mk"), ElementsAre("mkdir-load", "mktag", "mktree"));
    EXPECT_THAT(complete("kelnprobe -"), ElementsAre("-h", "-n"));
    EXPECT_THAT(complete("kelnprobe rdwr -"),
                ElementsAre("--", "-L", "-b", "-c", "-d", "-f", "-h", "-i", "-l", "-n", "-r", "-s", "-t"));
    // After -b the word is empty, and no value is offered for that option.
    EXPECT_THAT(complete("kelnprobe rdwr -b "), IsEmpty());
    EXPECT_THAT(complete("kelnprobe null -r "), ElementsAre("0", "1"));
    EXPECT_THAT(complete("kelnprobe setmtype f.c bra"), ElementsAre("branch", "branch_type"));
    EXPECT_THAT(complete("kelnprobe getcache "), IsEmpty());
}

TEST_F(Completion, KelnprobeOffersTheHostsViewTagsAndFiles)
{
    // The views are made first so the completion has host names to offer.
    ASSERT_EQ(kelnhost({"mkview", "dev"}).exit_code, 0);
    ASSERT_EQ(kelnhost({"mkview", "--auto", "night"}).exit_code, 0);
    // An empty file in the scratch directory gives stat and lxstat a file name to complete.
    write_file(scratch / "subject.c", "");
    EXPECT_THAT(complete("kelnprobe setview "), ElementsAre("dev", "night"));
    EXPECT_THAT(complete("kelnprobe rmtag "), ElementsAre("all", "dev", "night"));
    EXPECT_THAT(complete("kelnprobe stat sub"), ElementsAre("subject.c"));
    EXPECT_THAT(complete("kelnprobe lxstat sub"), ElementsAre("subject.c"));
}

TEST_F(Completion, KelnhostOffersItsVerbsOptionsAndJournals)
{
    EXPECT_THAT(complete("kelnhost rm"), ElementsAre("rmsession", "rmtag", "rmview", "rmvob"));
    EXPECT_THAT(complete("kelnhost --v"), ElementsAre("--version"));
    EXPECT_THAT(complete("kelnhost mkview --"), ElementsAre("--addr=", "--auto", "--help", "--host=", "--storage="));
    EXPECT_THAT(complete("kelnhost lsvob --"), ElementsAre("--help", "--json", "--tsv"));
    EXPECT_THAT(complete("kelnhost journal "),
                ElementsAre("audit", "credentials", "inval", "meters", "primary-group", "session"));
    EXPECT_THAT(complete("kelnhost journal --tsv p"), ElementsAre("primary-group"));
    EXPECT_THAT(complete("kelnhost help mkv"), ElementsAre("mkview", "mkvob"));
}

TEST_F(Completion, KelnhostOffersTheHostsTagsVobsAndSessions)
{
    ASSERT_EQ(kelnhost({"mkvob", "proj", "doc"}).exit_code, 0);
    ASSERT_EQ(kelnhost({"mkview", "dev"}).exit_code, 0);
    ASSERT_EQ(kelnhost({"mkview", "--auto", "night"}).exit_code, 0);
    RunResult session = kelnhost({"mksession", "dev"});
    ASSERT_EQ(session.exit_code, 0);
    EXPECT_THAT(complete("kelnhost rmview "), ElementsAre("dev"));
    EXPECT_THAT(complete("kelnhost rmtag --auto "), ElementsAre("night"));
    EXPECT_THAT(complete("kelnhost rmvob "), ElementsAre("doc", "proj"));
    EXPECT_THAT(complete("kelnhost rmvob proj /"), ElementsAre("/doc", "/proj"));
    EXPECT_THAT(complete("kelnhost poolmap proj "), IsEmpty());
    // The expected word is the first line that mksession printed.
    EXPECT_THAT(complete("kelnhost rmsession "), ElementsAre(session.out.substr(0, session.out.find('\n'))));
}

TEST_F(Completion, DosrelayCompletesACommand)
{
    // A partial program name after dosrelay completes to the built kelnprobe found on PATH.
    EXPECT_THAT(complete("dosrelay kelnprob"), ElementsAre("kelnprobe"));
}

} // namespace
