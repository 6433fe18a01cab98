// The plug-in's layers, from the ground up: bitstream, tables, platform, muxer, plugin. A file
// includes headers of its own layer and the layers below it, never above; the bitstream layer
// includes no FFmpeg header, so the fuzzers and benchmarks can take it alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

const std::map<std::string, int> kLayerRank = {
    {"bitstream", 0}, {"tables", 1}, {"platform", 2}, {"muxer", 3}, {"plugin", 4}};

TEST(Layers, NoIncludeRunsUpward) {
    const std::regex include(R"re(#include\s+"([a-z]+)/[^"]+")re");
    const std::regex ffmpeg(R"re(#include\s+<lib(avformat|avcodec|avutil)/)re");
    const std::filesystem::path src = MSFF_SOURCE_DIR "/src";
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string layer = entry.path().parent_path().filename().string();
        ASSERT_TRUE(kLayerRank.count(layer)) << "file outside the layers: " << entry.path();
        ++files;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, include)) {
                ASSERT_TRUE(kLayerRank.count(m[1].str())) << entry.path() << ": " << line;
                EXPECT_LE(kLayerRank.at(m[1].str()), kLayerRank.at(layer)) << entry.path() << ": " << line;
            }
            if (layer == "bitstream") {
                EXPECT_FALSE(std::regex_search(line, ffmpeg)) << entry.path() << ": " << line;
            }
            EXPECT_EQ(line.find("#include \".."), std::string::npos) << entry.path() << ": " << line;
        }
    }
    EXPECT_GT(files, 10);
}

}  // namespace
