// The manual page (docs/kestravon.1) against the program's --help: the same
// groups, each with the same options, so an option added to one is added to
// the other; and man reads the page without a warning.
#include "tests/app/program.h"
#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using Groups = std::map<std::string, std::set<std::string>>; // group title -> option names

// "  -h,--help            show this help" under "Messages:" -> {"Messages": {"-h", "--help"}}.
// An option's line starts with two spaces and a dash; its first word holds its names.
Groups help_groups(const std::string& help) {
    Groups groups;
    std::string group;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            group = line.substr(0, line.size() - 1);
            groups[group];
        } else if (line.rfind("  -", 0) == 0 && !group.empty()) {
            std::istringstream words(line);
            std::string names;
            words >> names;
            std::istringstream each(names);
            for (std::string name; std::getline(each, name, ',');) groups[group].insert(name);
        }
    }
    return groups;
}

// The OPTIONS section's subsections (.SS) and the option names heading each
// of their entries (the line after .TP), "\-" read as "-".
Groups man_groups(const std::string& page) {
    Groups groups;
    std::string group;
    bool in_options = false;
    bool heading = false;
    const std::regex name(R"((^|[ "])(--?[A-Za-z][A-Za-z-]*))");
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            in_options = line == ".SH OPTIONS";
            continue;
        }
        if (!in_options) continue;
        if (line.rfind(".SS ", 0) == 0) {
            group = line.substr(4);
            if (group.size() >= 2 && group.front() == '"')
                group = group.substr(1, group.size() - 2);
            groups[group];
        } else if (line == ".TP") {
            heading = true;
        } else if (heading) {
            heading = false;
            std::string text = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end; ++m)
                groups[group].insert((*m)[2]);
        }
    }
    return groups;
}

std::string describe(const Groups& groups) {
    std::string text;
    for (const auto& [group, names] : groups) {
        text += group + ":";
        for (const std::string& n : names) text += " " + n;
        text += "\n";
    }
    return text;
}

const std::string MAN_PAGE = KESTRAVON_SOURCE_DIR "/docs/kestravon.1";

TEST(ManPage, HoldsTheOptionsOfTheHelpInTheHelpsGroups) {
    const test_program::Result help = test_program::run({"--help"});
    ASSERT_EQ(help.exit_status, 0) << help.err;
    const Groups from_help = help_groups(help.out);
    const Groups from_man = man_groups(test_program::read_file(MAN_PAGE));
    ASSERT_GE(from_help.size(), 5u) << help.out; // the help's groups were found
    EXPECT_EQ(describe(from_man), describe(from_help))
        << "docs/kestravon.1's OPTIONS (above) and --help (below) differ";
}

TEST(ManPage, ManReadsItWithoutAWarning) {
    if (!rig::on_path("man")) GTEST_SKIP() << "no man (Debian's man-db: scripts/test installs it)";
    // Its warnings alone: man's standard error, its page to /dev/null.
    const std::string warnings = rig::command_output("{ MANWIDTH=80 man --warnings -l '" +
                                                     MAN_PAGE + "' 2>&1 >/dev/null; }");
    EXPECT_EQ(warnings, "");
}

} // namespace
