// The manual pages: each installed program has one, groff renders it without
// a warning, and the pages name what the programs themselves list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli.h"

namespace {

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;)
        all.push_back(word);
    return all;
}

std::string page_of(const std::string &program) { return std::string(KELN_DOC_DIR) + "/" + program + ".1"; }

// The page as a reader sees it: plain text, long lines, no hyphenation.
std::string rendered(const ScratchDir &scratch, const std::string &program)
{
    RunResult result = run_program(scratch, "/usr/bin/groff",
                                   {"-man", "-Tascii", "-rHY=0", "-rLL=250n", "-P-cbou", page_of(program)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

// The text of one section: from its heading to the next one.
std::string section(const std::string &page, const std::string &heading)
{
    size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    std::string rest = page.substr(start + heading.size() + 2);
    std::smatch next;
    return std::regex_search(rest, next, std::regex("\n[A-Z]")) ? rest.substr(0, next.position(0)) : rest;
}

class ManualPage : public testing::TestWithParam<std::string> {};

TEST_P(ManualPage, RendersWithoutWarningsAndHasTheUsualSections)
{
    ScratchDir scratch;
    RunResult result = run_program(scratch, "/usr/bin/groff", {"-ww", "-man", "-z", "-Tutf8", page_of(GetParam())});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::string page = rendered(scratch, GetParam());
    for (const char *heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
        EXPECT_THAT(page, testing::HasSubstr("\n" + std::string(heading) + "\n")) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(, ManualPage, testing::ValuesIn(words(KELN_PROGRAMS)),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// Every test of the catalogue, as `kelnprobe -n` lists it, is described.
TEST(KelnprobePage, DescribesEveryTestOfTheCatalogue)
{
    ScratchDir scratch;
    RunResult list = run_program(scratch, program_path("kelnprobe"), {"-n"});
    std::string tests = section(rendered(scratch, "kelnprobe"), "TESTS");
    std::istringstream lines(list.out);
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '\t')
            continue;
        std::string name = words(line)[0];
        named++;
        EXPECT_THAT(tests, testing::ContainsRegex("[^-_a-z]" + name + "[^-_a-z]"));
    }
    EXPECT_EQ(named, 64);
}

// Every verb and every journal, as kelnhost lists them, is described.
TEST(KelnhostPage, DescribesEveryVerbAndJournal)
{
    ScratchDir scratch;
    std::string verbs = section(rendered(scratch, "kelnhost"), "VERBS");
    RunResult listed_verbs = run_program(scratch, program_path("kelnhost"), {"help", "--verbs"});
    RunResult listed_journals = run_program(scratch, program_path("kelnhost"), {"help", "--journals"});
    ASSERT_EQ(listed_verbs.exit_code, 0);
    ASSERT_EQ(listed_journals.exit_code, 0);
    std::vector<std::string> names = words(listed_verbs.out + listed_journals.out);
    EXPECT_GT(names.size(), 20u);
    for (const std::string &name : names)
        EXPECT_THAT(verbs, testing::ContainsRegex("[^-_a-z]" + name + "[^-_a-z]"));
}

} // namespace
