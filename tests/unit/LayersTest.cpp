// The plug-in's layers, from the ground up: bitstream, tables, platform, muxer, plugin. A file
// includes headers of its own layer and the layers below it, never above; the bitstream layer
// includes no FFmpeg header, so the fuzzers and benchmarks can take it alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

const std::map<std::string, int> kLayerRank = {
    {"bitstream", 0}, {"tables", 1}, {"platform", 2}, {"muxer", 3}, {"plugin", 4}};

TEST(Layers, NoIncludeRunsUpward) {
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
            const std::string quoted = "#include \"";
            if (line.compare(0, quoted.size(), quoted) == 0) {
                const std::size_t slash = line.find('/', quoted.size());
                if (slash != std::string::npos) {
                    const std::string target = line.substr(quoted.size(), slash - quoted.size());
                    ASSERT_TRUE(kLayerRank.count(target)) << entry.path() << ": " << line;
                    EXPECT_LE(kLayerRank.at(target), kLayerRank.at(layer)) << entry.path() << ": " << line;
                }
            }
            if (layer == "bitstream") {
                for (const char* lib : {"#include <libavformat/", "#include <libavcodec/", "#include <libavutil/"})
                    EXPECT_EQ(line.find(lib), std::string::npos) << entry.path() << ": " << line;
            }
            EXPECT_EQ(line.find("#include \".."), std::string::npos) << entry.path() << ": " << line;
        }
    }
    EXPECT_GT(files, 10);
}

}  // namespace
