// The table of host-visible log lines is the plug-in's contract with hosts that watch the log:
// it must list exactly the lines the sources say, with the interface's spellings marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "MsffLogLines.h"

namespace {

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out.push_back(char(*text));
    return out;
}

// The wide literal that opens at text[at] (just past L"), as written in the source.
std::string LiteralAt(const std::string& text, std::size_t at) {
    std::string out;
    for (; at < text.size() && text[at] != '"'; ++at) {
        out.push_back(text[at]);
        if (text[at] == '\\' && at + 1 < text.size()) out.push_back(text[++at]);
    }
    return out;
}

// The format literals of every KelvoLog / KelvoLogEx call under src/, as written in the source.
std::set<std::string> HostLinesInSources() {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(MSFF_SOURCE_DIR "/src")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::size_t at = source.find("KelvoLog"); at != std::string::npos; at = source.find("KelvoLog", at + 1)) {
            std::size_t open = source.find_first_not_of("Ex", at + 8);
            if (open == std::string::npos || source[open] != '(') continue;
            open = source.find_first_not_of(" \t\n", open + 1);
            if (open == std::string::npos || source.compare(open, 2, "L\"") != 0) continue;
            found.insert(LiteralAt(source, open + 2));
        }
    }
    return found;
}

// The table's formats written back the way a C++ literal spells them.
std::string AsLiteral(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return out;
}

TEST(LogLines, TableMatchesTheSources) {
    std::set<std::string> table;
    for (const msff_log::HostLogLine& line : msff_log::kHostLogLines) table.insert(AsLiteral(Narrow(line.format)));
    const std::set<std::string> sources = HostLinesInSources();
    for (const std::string& line : sources)
        EXPECT_TRUE(table.count(line)) << "not in include/MsffLogLines.h (run scripts/log-lines.py): " << line;
    for (const std::string& line : table)
        EXPECT_TRUE(sources.count(line)) << "no longer said by src/ (run scripts/log-lines.py): " << line;
}

TEST(LogLines, InterfaceSpellingsAreMarked) {
    for (const msff_log::HostLogLine& line : msff_log::kHostLogLines) {
        const std::string text = Narrow(line.format);
        const bool deliberate = text.find("Paser") != std::string::npos || text.find("updatet") != std::string::npos ||
                                text.find("laguage") != std::string::npos || text.find("Beigin") != std::string::npos ||
                                text.find("encodec") != std::string::npos ||
                                text.find("WritExtraData") != std::string::npos;
        EXPECT_EQ(line.interfaceSpelling, deliberate) << text;
    }
}

}  // namespace
