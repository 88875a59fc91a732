// Expected program output as a regular expression written mostly literally.
#pragma once

#include <string.h>

#include <gmock/gmock.h>

#include <regex>
#include <string>

// The text as it stands, but "@" stands for a generated file name, "%S" for
// the six lines of one printed stat record and "%T" for the timing of a rate line.
inline std::regex expected_text(const std::string &text)
{
    std::string pattern;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '@') {
            pattern += "[A-Za-z0-9_]+";
        } else if (text.compare(i, 2, "%S") == 0) {
            pattern += "(\t\tst_[a-z]+ += [0-9a-f]+\n){6}";
            i++;
        } else if (text.compare(i, 2, "%T") == 0) {
            pattern += "[0-9]+\\.[0-9]{3} secs \\(([0-9]+/sec|test too short)\\)";
            i++;
        } else {
            if (strchr("\\^$.|?*+()[]{}", text[i]))
                pattern += '\\';
            pattern += text[i];
        }
    }
    return std::regex(pattern);
}

// The line `times` times over, for output that repeats one line.
inline std::string repeat(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += line;
    return text;
}

// A text that the regular expression matches from its start to its end; a
// failure prints the expression beside the text.
MATCHER_P(FullyMatches, pattern, "matches in full the regular expression " + testing::PrintToString(pattern))
{
    return std::regex_match(arg, std::regex(pattern));
}

// A text that expected_text(text) matches; a failure prints both texts.
MATCHER_P(IsExpectedText, text, "is the expected text " + testing::PrintToString(text))
{
    return std::regex_match(arg, expected_text(text));
}
