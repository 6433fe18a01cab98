// msmux: the reference host. Loads the plug-in as a host does and drives it.
//
//   msmux formats
//   msmux remux INPUT OUTPUT [--format mov|mp4|mkv|ass|ssa|srt] [--group-audio N]
//   msmux demo [DIR]
// Common options: --plugin PATH (default: next to msmux), --log FILE (the plug-in's log lines).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "PluginApi.h"
#include "Pump.h"
#include "Sources.h"

using namespace msmux;

namespace {

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string plugin;
    std::string log;
    std::string format;
    int groupAudio = 1;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: msmux formats\n"
                 "       msmux remux INPUT OUTPUT [--format mov|mp4|mkv|ass|ssa|srt] [--group-audio N]\n"
                 "       msmux demo [DIR]\n"
                 "options: --plugin PATH  --log FILE\n");
    return 64;
}

bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--plugin") {
            if (!value(options.plugin)) return false;
        } else if (arg == "--log") {
            if (!value(options.log)) return false;
        } else if (arg == "--format") {
            if (!value(options.format)) return false;
        } else if (arg == "--group-audio") {
            std::string n;
            if (!value(n)) return false;
            options.groupAudio = std::atoi(n.c_str());
            if (options.groupAudio < 1) return false;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.args.push_back(arg);
        }
    }
    return !options.command.empty();
}

std::string List(const ENCODER_ENTRY* list) {
    if (!list) return "-";
    std::string text;
    for (; list->dwFourCC; ++list) text += (text.empty() ? "" : " ") + ("[" + FourCCText(list->dwFourCC) + "]");
    return text;
}

int Formats(const PluginLibrary& plugin) {
    for (const FILE_FORMAT_INFO* f = plugin.Formats(); f->dwFourCC; ++f) {
        std::printf("[%s] %-4s %-5s %s\n", FourCCText(f->dwFourCC).c_str(), Narrow(f->szShortName).c_str(),
                    Narrow(f->szExtension).c_str(), Narrow(f->szDescription).c_str());
        std::printf("    audio:    %s\n", List(f->pAudioEncoders).c_str());
        std::printf("    video:    %s\n", List(f->pVideoEncoders).c_str());
        std::printf("    subtitle: %s\n", List(f->pSubpicEncoders).c_str());
    }
    return 0;
}

std::string Extension(const std::string& path) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

int Remux(const PluginLibrary& plugin, const Options& options) {
    if (options.args.size() != 2) return Usage();
    const std::string& input = options.args[0];
    const std::string& output = options.args[1];
    std::string formatName = options.format.empty() ? Extension(output) : options.format;
    const FILE_FORMAT_INFO* format = plugin.FindFormat(formatName);
    if (!format) {
        std::fprintf(stderr, "msmux: no format for \"%s\" (use --format mov|mp4|mkv|ass|ssa|srt)\n", formatName.c_str());
        return 64;
    }
    std::string error;
    std::unique_ptr<PacketSource> source = OpenFileSource(input, error);
    if (!source) {
        std::fprintf(stderr, "msmux: %s\n", error.c_str());
        return 2;
    }
    PumpOptions pumpOptions;
    pumpOptions.groupAudio = options.groupAudio;
    pumpOptions.progress = true;
    PumpReport report;
    int status = Pump(*source, *format, output, pumpOptions, report);
    if (status == 0) PrintReport(report, output);
    return status;
}

struct FileSummary {
    long long size = 0;
    std::string streams;
    double duration = 0;
    long packets = 0;
    bool ok = false;
};

FileSummary Summarise(const std::string& path) {
    FileSummary summary;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) summary.size = st.st_size;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return summary;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        for (unsigned i = 0; i < ctx->nb_streams; ++i)
            summary.streams += std::string(i ? "," : "") + avcodec_get_name(ctx->streams[i]->codecpar->codec_id);
        AVPacket* pkt = av_packet_alloc();
        double end = 0;  // text files carry no duration of their own: take the last cue's end
        while (av_read_frame(ctx, pkt) >= 0) {
            ++summary.packets;
            if (pkt->pts != AV_NOPTS_VALUE)
                end = std::max(end, double(pkt->pts + pkt->duration) * av_q2d(ctx->streams[pkt->stream_index]->time_base));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        summary.duration = ctx->duration > 0 ? double(ctx->duration) / AV_TIME_BASE : end;
        summary.ok = true;
    }
    avformat_close_input(&ctx);
    return summary;
}

int Demo(const PluginLibrary& plugin, const Options& options) {
    std::string dir = options.args.empty() ? "demo-out" : options.args[0];
    mkdir(dir.c_str(), 0755);
    std::string error;
    std::unique_ptr<DemoSource> source = DemoSource::Make(error);
    if (!source) {
        std::fprintf(stderr, "msmux: %s\n", error.c_str());
        return 5;
    }
    std::printf("msmux demo: 2 s of H.264 320x240 + AAC stereo + 3 subtitle cues, through %s\n\n",
                plugin.Path().c_str());
    std::printf("%-22s %10s  %-24s %9s %8s\n", "file", "bytes", "streams", "duration", "packets");
    int failures = 0;
    for (const FILE_FORMAT_INFO* f = plugin.Formats(); f->dwFourCC; ++f) {
        std::string path = dir + "/demo" + Narrow(f->szExtension);
        source->Rewind();
        PumpOptions pumpOptions;
        pumpOptions.quiet = true;
        PumpReport report;
        int status = Pump(*source, *f, path, pumpOptions, report);
        FileSummary summary = status == 0 ? Summarise(path) : FileSummary{};
        failures += !summary.ok;
        std::printf("%-22s %10lld  %-24s %8.2fs %8ld%s\n", path.c_str(), summary.size, summary.streams.c_str(),
                    summary.duration, summary.packets, summary.ok ? "" : "  (unreadable)");
    }
    return failures ? 6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) return Usage();
    av_log_set_level(AV_LOG_ERROR);  // the encoders the plug-in opens are chatty
    // The logging library comes with the plug-in and reads its destination at its first line.
    if (!options.log.empty()) setenv("KELVO_LOG_FILE", options.log.c_str(), 1);
    PluginLibrary plugin;
    std::string error;
    if (!plugin.Load(options.plugin, error)) {
        std::fprintf(stderr, "msmux: cannot load the plug-in: %s\n", error.c_str());
        return 70;
    }
    if (options.command == "formats") return Formats(plugin);
    if (options.command == "remux") return Remux(plugin, options);
    if (options.command == "demo") return Demo(plugin, options);
    return Usage();
}
