// msmux: the reference host. Loads the plug-in as a host does and drives it.
//
//   msmux formats
//   msmux remux INPUT OUTPUT [options]
//   msmux demo [DIR]
// See Usage() for the options and README.md for the exit codes.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "MsffVersion.h"  // TOVAN_MSFF_VERSION; MSMUX_PLUGIN_RELDIR comes from the build

#include "ContainerCheck.h"
#include "FourCC.h"
#include "MsmuxHelp.h"
#include "OutputFile.h"
#include "PluginLines.h"
#include "PluginLoader.h"
#include "Pump.h"
#include "ReadBack.h"
#include "Sources.h"

using namespace msmux;
using hostkit::FourCCText;
using hostkit::Narrow;
using hostkit::PluginLibrary;

namespace {

// Exit codes, as mkvmerge counts them: 0 all carried, 1 written with warnings, 2 and up errors.
enum Exit : int {
    kDone = 0,
    kWarnings = 1,
    kInputError = 2,      // the input cannot be read, or the output would destroy it or another file
    kNothingToCarry = 3,  // the format can hold none of the input's streams
    kOutputError = 4,     // the output cannot be created, written or finished (a full disk)
    kUsageError = 64,
    kNoPlugin = 70,
    kInterrupted = 130,
};

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string plugin;
    std::string log;
    std::string format;
    std::string mode;
    int groupAudio = 1;
    Overwrite overwrite = Overwrite::Refuse;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// The usage block of the help: from "usage:" to the blank line after it.
std::string UsageLines() {
    std::string help = kMsmuxHelp;
    std::size_t start = help.find("usage: ");
    if (start == std::string::npos) return help;
    std::size_t end = help.find("\n\n", start);
    return help.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

int Usage(const std::string& complaint = "") {
    if (!complaint.empty()) std::fprintf(stderr, "msmux: %s\n", complaint.c_str());
    std::fputs(UsageLines().c_str(), stderr);
    std::fputs("msmux --help tells more\n", stderr);
    return kUsageError;
}

// Parses argv; complaint names what is wrong (an unknown option, a missing value).
bool Parse(int argc, char** argv, Options& options, std::string& complaint) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                complaint = "option " + arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--plugin") {
            if (!value(options.plugin)) return false;
        } else if (arg == "--log") {
            if (!value(options.log)) return false;
        } else if (arg == "--format") {
            if (!value(options.format)) return false;
        } else if (arg == "--mode") {
            if (!value(options.mode)) return false;
            if (options.mode != "standard" && options.mode != "crash-safe" && options.mode != "faststart" &&
                options.mode != "hybrid") {
                complaint = "unknown mode '" + options.mode + "' (standard, crash-safe, faststart or hybrid)";
                return false;
            }
        } else if (arg == "--group-audio") {
            std::string n;
            if (!value(n)) return false;
            options.groupAudio = std::atoi(n.c_str());
            if (options.groupAudio < 1) return (complaint = "--group-audio needs a count of 1 or more"), false;
        } else if (arg == "-y") {
            options.overwrite = Overwrite::Always;
        } else if (arg == "-n") {
            options.overwrite = Overwrite::Never;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            complaint = "unknown option '" + arg + "'";
            return false;
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.args.push_back(arg);
        }
    }
    if (options.command == "help") options.help = true;
    if (options.command.empty() && !options.help && !options.version) return (complaint = "no command given"), false;
    return true;
}

std::vector<std::string> PluginCandidates(const Options& options) {
    if (!options.plugin.empty()) return {options.plugin};
    std::string dir = hostkit::ExecutableDir();
    std::string file = hostkit::PluginFileName();
    return {dir + "/" + file,                                     // build tree: beside msmux
            dir + "/" + MSMUX_PLUGIN_RELDIR + "/" + file};        // installed layout
}

int Version(const Options& options) {
    std::printf("msmux %s\n", TOVAN_MSFF_VERSION);
    PluginLibrary plugin;
    std::string error;
    if (plugin.Load(PluginCandidates(options), error, true))
        std::printf("tovan_msffcodec %s (%s)\n", TOVAN_MSFF_VERSION, plugin.Path().c_str());
    else
        std::printf("tovan_msffcodec: %s\n", error.c_str());
    return kDone;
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
    return kDone;
}

std::string Extension(const std::string& path) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

std::string Folder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Why a closed file is not what was handed over ("" when it is): the plug-in reported no failed
// write, the file's index reads back closed, and where the index counts packets, every video
// and audio packet the plug-in took is in it (all packets for a subtitle file).
std::string Incomplete(const FileSummary& file, const PumpReport& report, bool textOnly,
                       const std::vector<std::string>& failures) {
    if (!failures.empty()) return "the plug-in reports: " + failures.front();
    if (!file.ok) return "the file does not read back: " + file.error;
    for (std::size_t k = 0; k < report.streams.size(); ++k) {
        const StreamReport& s = report.streams[k];
        if (!textOnly && s.type != AVMEDIA_TYPE_VIDEO && s.type != AVMEDIA_TYPE_AUDIO) continue;
        long found = k < file.packets.size() ? file.packets[k] : 0;
        if (found < 0) continue;  // an index without packet counts: its closed structure stands for them
        if (found < s.packets)
            return "only " + std::to_string(found) + " of " + std::to_string(s.packets) + " packets of stream " +
                   std::to_string(s.inputIndex) + " are in the file";
    }
    return "";
}

// The style and PlayRes lines of an ASS/SSA script header, without line ends.
std::vector<std::string> StyleLines(const std::string& header) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.rfind("Style:", 0) == 0 || line.rfind("PlayResX:", 0) == 0 || line.rfind("PlayResY:", 0) == 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Script headers handed over that the file does not show: one line per stream.
void FindLostHeaders(const FileSummary& file, PumpReport& report) {
    for (std::size_t k = 0; k < report.streams.size(); ++k) {
        const StreamReport& s = report.streams[k];
        std::vector<std::string> wanted = StyleLines(s.scriptHeader);
        if (wanted.empty()) continue;
        std::vector<std::string> found = StyleLines(k < file.extradata.size() ? file.extradata[k] : "");
        std::size_t missing = 0;
        for (const std::string& line : wanted) missing += std::find(found.begin(), found.end(), line) == found.end();
        if (missing)
            report.lost.push_back("stream " + std::to_string(s.inputIndex) + " (" + s.kind + " [" + s.fourcc +
                                  "]): the script header was not carried (" + std::to_string(missing) + " of " +
                                  std::to_string(wanted.size()) + " style and PlayRes lines are missing)");
    }
}

// The system's reason for a write that fell short, when it can be told.
std::string WriteFailure(const std::string& path) {
    if (FileSizeLimitHit()) return std::strerror(EFBIG);
    struct statvfs fs {};
    if (statvfs(Folder(path).c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
    return "write error";
}

void PrintSummary(FILE* out, const PumpReport& report, const std::string& output, const FileSummary* file,
                  const std::string& mode) {
    std::fprintf(out, "%s\n", file ? output.c_str() : "standard output");
    std::fprintf(out, "  %-6s %-8s %-6s %10s %14s %14s %8s\n", "input", "kind", "fourcc", "frames", "bytes", "accepted",
                 "refused");
    for (const StreamReport& s : report.streams)
        std::fprintf(out, "  %-6d %-8s %-6s %10ld %14lld %14lld %8ld\n", s.inputIndex, s.kind.c_str(),
                     ("[" + s.fourcc + "]").c_str(), s.frames, s.bytes, s.accepted, s.refused);
    double mb = double(report.inputBytes) / 1e6;
    if (file)
        std::fprintf(out, "  output: %lld bytes, %.3f s of media, mode %s\n", file->size, file->duration, mode.c_str());
    else
        std::fprintf(out, "  output: standard output, %.3f s of media handed over, mode %s\n", report.mediaSeconds,
                     mode.c_str());
    std::fprintf(out, "  %.3f s, %.1f MB, %.1f MB/s\n", report.seconds, mb, report.seconds > 0 ? mb / report.seconds : 0.0);
}

std::string ModeInUse(const Options& options) {
    if (!options.mode.empty()) return options.mode;
    const char* env = std::getenv("TOVAN_MSFF_MODE");
    return env && *env ? env : "standard";
}

// Refuses an output that is the input, or that exists without -y. 0 when the output may be written.
int CheckOutputPath(const std::string& input, const std::string& output, Overwrite overwrite) {
    if (input != "-" && SameFile(input, output)) {
        std::fprintf(stderr, "msmux: %s is the input; choose another output\n", output.c_str());
        return kInputError;
    }
    struct stat st {};
    if (stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // The finished file replaces the output by a rename: never a device, a pipe or a folder.
        std::fprintf(stderr, "msmux: %s is not a regular file; choose another output\n", output.c_str());
        return kInputError;
    }
    if (!Exists(output) || overwrite == Overwrite::Always) return 0;
    if (overwrite == Overwrite::Never)
        std::fprintf(stderr, "msmux: %s already exists; not overwritten (-n)\n", output.c_str());
    else
        std::fprintf(stderr, "msmux: %s already exists; use -y to overwrite it\n", output.c_str());
    return kInputError;
}

// Warnings after the summary, and the exit code of a file that was finished.
int Conclude(PumpReport& report, const std::string& where, double duration) {
    std::vector<std::string> warnings = report.Warnings();
    for (std::size_t i = report.dropped.size(); i < warnings.size(); ++i)  // the dropped ones were told before
        std::fprintf(stderr, "msmux: warning: %s\n", warnings[i].c_str());
    if (report.interrupted) {
        std::fprintf(stderr, "msmux: interrupted; %s holds the input up to %.3f s\n", where.c_str(), duration);
        return kInterrupted;
    }
    return warnings.empty() ? kDone : kWarnings;
}

// After the plug-in closed the file: checks from the plug-in's lines and the file's index that
// it is whole, moves it under its name and prints the summary. Returns the exit code.
int FinishOutput(OutputFile& file, const std::string& output, const FILE_FORMAT_INFO& format, PumpReport& report,
                 const std::string& mode, const PluginLines& lines) {
    FileSummary written = Summarise(file.WritePath());
    bool textOnly = !format.pVideoEncoders && !format.pAudioEncoders;
    std::string incomplete = Incomplete(written, report, textOnly, lines.Failures());
    if (!incomplete.empty()) {
        std::fprintf(stderr, "msmux: writing %s failed: %s (%s)%s\n", output.c_str(),
                     WriteFailure(file.WritePath()).c_str(), incomplete.c_str(),
                     file.KeepsPartial() ? "; the partial file is kept" : "; nothing written");
        return report.interrupted ? kInterrupted : kOutputError;
    }
    std::string error;
    if (!file.Commit(error)) {
        std::fprintf(stderr, "msmux: cannot move the finished file to %s: %s\n", output.c_str(), error.c_str());
        return kOutputError;
    }
    SetStopMessages("", "msmux: stopped at once; " + output + " was already finished\n");
    FindLostHeaders(written, report);
    PrintSummary(stdout, report, output, &written, mode);
    return Conclude(report, output, written.duration);
}

// Standard output: nothing to read back; the plug-in's results and lines tell what reached it.
int FinishStandardOutput(PumpReport& report, const std::string& mode, const PluginLines& lines) {
    std::vector<std::string> failures = lines.Failures();
    if (!failures.empty()) {
        std::fprintf(stderr, "msmux: writing standard output failed (the plug-in reports: %s)\n",
                     failures.front().c_str());
        return report.interrupted ? kInterrupted : kOutputError;
    }
    PrintSummary(stderr, report, "-", nullptr, mode);  // standard output carries the file
    return Conclude(report, "standard output", report.mediaSeconds);
}

bool IsMovFamily(const FILE_FORMAT_INFO& format) {
    return format.dwFourCC == hostkit::FourCC("MSOV") || format.dwFourCC == hostkit::FourCC("MSP4");
}

// Whether the format can go to standard output in this mode; the reason when not.
std::string StandardOutputRefusal(const FILE_FORMAT_INFO& format, const std::string& mode) {
    if (isatty(1)) return "standard output is a terminal; send it to a file or a pipe";
    if (IsMovFamily(format) && mode != "crash-safe")
        return std::string(format.dwFourCC == hostkit::FourCC("MSOV") ? "MOV" : "MP4") +
               " on standard output needs --mode crash-safe (fragments that need no seeking); " + mode +
               " seeks back to finish the file";
    return "";
}

// Creates the output (a temporary file beside it unless crash-safe, or standard output), writes
// it, finishes it.
int WriteOutput(const Options& options, const FILE_FORMAT_INFO& format, PacketSource& source, Session& session,
                const PumpOptions& pumpOptions, PumpReport& report, const PluginLines& lines) {
    const std::string& input = options.args[0];
    const std::string& output = options.args[1];
    const std::string mode = ModeInUse(options);
    if (!options.mode.empty()) setenv("TOVAN_MSFF_MODE", options.mode.c_str(), 1);  // read at the plug-in's open
    const bool toStandardOutput = output == "-";
    std::string error;
    if (toStandardOutput) {
        signal(SIGPIPE, SIG_IGN);  // a reader that leaves fails the write (EPIPE) instead of ending msmux
        SetStopMessages("msmux: stopping; finishing standard output with what was read (Ctrl-C again stops at once)\n",
                        "msmux: stopped at once; standard output ends where the stop came, unfinished\n");
        int status = WriteFile(session, source, format, "/dev/stdout", pumpOptions, report, error);
        if (status != 0) {
            std::fprintf(stderr, "msmux: %s: %s\n", status == kOutputError ? "standard output" : input.c_str(),
                         error.c_str());
            return status;
        }
        return FinishStandardOutput(report, mode, lines);
    }
    const bool existed = Exists(output);
    // Crash-safe and hybrid files are written under their own name: what a crash leaves is kept.
    OutputFile file(output, mode == "crash-safe" || mode == "hybrid");
    if (!file.Create(error)) {
        std::fprintf(stderr, "msmux: cannot open %s for writing: %s\n", output.c_str(), error.c_str());
        return kOutputError;
    }
    SetStopMessages("msmux: stopping; finishing " + output + " with what was read (Ctrl-C again stops at once)\n",
                    file.KeepsPartial() ? "msmux: stopped at once; " + output + " keeps what was written so far, unfinished\n"
                    : existed ? "msmux: stopped at once; the unfinished file was removed, " + output + " is as it was before\n"
                              : "msmux: stopped at once; the unfinished file was removed, nothing is left under " + output + "\n");
    int status = WriteFile(session, source, format, file.WritePath(), pumpOptions, report, error);
    if (status != 0) {
        std::fprintf(stderr, "msmux: %s: %s\n", status == kOutputError ? output.c_str() : input.c_str(), error.c_str());
        return status;
    }
    return FinishOutput(file, output, format, report, mode, lines);
}

int Remux(const PluginLibrary& plugin, const Options& options) {
    if (options.args.size() != 2) return Usage("remux takes an input and an output");
    const std::string& input = options.args[0];
    const std::string& output = options.args[1];
    std::string formatName = options.format.empty() ? Extension(output) : options.format;
    const FILE_FORMAT_INFO* format = plugin.FindFormat(formatName);
    if (!format && output == "-" && options.format.empty()) {
        std::fprintf(stderr, "msmux: standard output needs --format mov|mp4|mkv|ass|ssa|srt\n");
        return kUsageError;
    }
    if (!format) {
        std::fprintf(stderr, "msmux: no format for \"%s\" (use --format mov|mp4|mkv|ass|ssa|srt)\n", formatName.c_str());
        return kUsageError;
    }
    if (output == "-") {
        std::string refusal = StandardOutputRefusal(*format, ModeInUse(options));
        if (!refusal.empty()) {
            std::fprintf(stderr, "msmux: %s; nothing written\n", refusal.c_str());
            return kUsageError;
        }
    } else if (int refused = CheckOutputPath(input, output, options.overwrite)) {
        return refused;
    }
    std::string error;
    std::unique_ptr<PacketSource> source = OpenFileSource(input, error);
    if (!source) {
        if (StopRequested()) return kInterrupted;
        std::fprintf(stderr, "msmux: %s\n", error.c_str());
        return kInputError;
    }
    const FF_FORMAT_ENTRY* row = plugin.ContainerRow(format->dwFourCC);
    PumpOptions pumpOptions;
    pumpOptions.groupAudio = options.groupAudio;
    pumpOptions.progress = !options.quiet;
    pumpOptions.muxer = row ? hostkit::OutputFormatFor(*row) : nullptr;
    PumpReport report;
    SessionPtr session = PlanStreams(*source, *format, pumpOptions, report);
    for (const std::string& line : report.Warnings()) std::fprintf(stderr, "msmux: warning: %s\n", line.c_str());
    if (!session) {
        std::fprintf(stderr, "msmux: the %s format can hold none of the input's streams; nothing written\n",
                     Narrow(format->szShortName).c_str());
        return kNothingToCarry;
    }
    PluginLines lines(plugin);
    return WriteOutput(options, *format, *source, *session, pumpOptions, report, lines);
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
        SessionPtr session = PlanStreams(*source, *f, pumpOptions, report);
        int status = session ? WriteFile(*session, *source, *f, path, pumpOptions, report, error) : kNothingToCarry;
        FileSummary summary = status == 0 ? Summarise(path, ReadDepth::Packets) : FileSummary{};
        failures += !summary.ok;
        std::printf("%-22s %10lld  %-24s %8.2fs %8ld%s\n", path.c_str(), summary.size, summary.streams.c_str(),
                    summary.duration, summary.totalPackets, summary.ok ? "" : "  (unreadable)");
    }
    return failures ? 6 : kDone;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string complaint;
    if (!Parse(argc, argv, options, complaint)) return Usage(complaint);
    if (options.help) {
        std::fputs(kMsmuxHelp, stdout);
        return kDone;
    }
    if (options.version) return Version(options);
    if (options.command != "formats" && options.command != "remux" && options.command != "demo")
        return Usage("unknown command '" + options.command + "'");
    av_log_set_level(AV_LOG_ERROR);  // the encoders the plug-in opens are chatty
    InstallSignalHandlers();
    // The logging library comes with the plug-in and reads its destination at its first line.
    if (!options.log.empty()) setenv("KELVO_LOG_FILE", options.log.c_str(), 1);
    PluginLibrary plugin;
    std::string error;
    if (!plugin.Load(PluginCandidates(options), error, true)) {
        std::fprintf(stderr, "msmux: cannot load the plug-in: %s\n", error.c_str());
        return kNoPlugin;
    }
    if (options.command == "formats") return Formats(plugin);
    if (options.command == "remux") return Remux(plugin, options);
    return Demo(plugin, options);
}
