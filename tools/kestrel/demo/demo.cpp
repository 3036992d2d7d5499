// kestrel demo: the command line around the demo's core.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "client/gvsp/image.h"
#include "client/gvsp/png_writer.h"
#include "machine/loader/loaded_image.h"
#include "tools/kestrel/commands.h"
#include "tools/kestrel/common/progress_line.h"
#include "tools/kestrel/common/stop_signals.h"
#include "tools/kestrel/demo/run.h"
#include "tools/kestrel/demo/settings.h"
#include "tools/kestrel/demo/summary.h"

namespace kestrel::tool {
namespace {

using namespace std::chrono_literals;

// Exit status when --save-image cannot be written (before the run or after).
constexpr int ExitImageNotWritten = 3;
constexpr int ExitUsage = 2;
// Exit status when the run could not be made: the driver or the machine
// refused what the application asked (a ring too large to map, say). Not 1,
// which says the data was wrong.
constexpr int ExitRunNotMade = 4;

// PNG output needs libpng for the build's own architecture; the 32-bit build
// has it only where a 32-bit libpng is installed.
constexpr bool WritesPng = KESTREL_HAVE_PNG;

// Whether a file can be made at Path: its directory exists and may be
// written, and Path is not a directory. The reason when not.
std::optional<std::string> CannotWriteAt(const std::string& Path) {
    namespace fs = std::filesystem;
    std::error_code Failure;
    if (fs::is_directory(Path, Failure)) return "it is a directory";
    fs::path Directory = fs::path(Path).parent_path();
    if (Directory.empty()) Directory = ".";
    if (!fs::exists(Directory, Failure)) return "directory " + Directory.string() + " does not exist";
    if (!fs::is_directory(Directory, Failure)) return Directory.string() + " is not a directory";
    if (access(Directory.c_str(), W_OK | X_OK) != 0) return "directory " + Directory.string() + " is not writable";
    return std::nullopt;
}

// Writes the last complete image; false (with a message) when there is none
// or it cannot be written.
bool SaveImage(const demo::DemoReport& Report, const std::string& Path) {
    if (!Report.LastImage) {
        std::fprintf(stderr, "kestrel demo: no complete image to write to %s\n", Path.c_str());
        return false;
    }
    gvsp::ImageOfBlock Image = gvsp::ImageOf(*Report.LastImage);
    if (!Image.Converted) {
        std::fprintf(stderr, "kestrel demo: the last image: %s; %s not written\n", Image.Describe().c_str(),
                     Path.c_str());
        return false;
    }
    try {
        // Without PNG output the option is refused before the run, and the
        // writer is not linked in: the call is compiled out.
        if constexpr (WritesPng) gvsp::WritePng(Path, *Image.Converted);
    } catch (const std::exception& Failure) {
        std::fprintf(stderr, "kestrel demo: %s\n", Failure.what());
        return false;
    }
    std::printf("  image        the last complete image (block %llu) written to %s\n",
                static_cast<unsigned long long>(Report.LastImage->BlockId), Path.c_str());
    return true;
}

}  // namespace

int RunDemo(const Arguments& Args) {
    demo::ParsedArguments Parsed;
    try {
        Parsed = demo::ParseDemoArguments(Args);
    } catch (const UsageError& Bad) {
        std::fprintf(stderr, "kestrel demo: %s\n", Bad.what());
        return ExitUsage;
    }
    if (std::holds_alternative<demo::HelpRequested>(Parsed)) {
        std::fputs(demo::DemoUsage().c_str(), stdout);
        return 0;
    }
    const demo::DemoSettings& Settings = std::get<demo::DemoSettings>(Parsed);
    // Checked before the run, not after minutes of it.
    if (Settings.SaveImagePath) {
        if (!WritesPng) {
            std::fprintf(stderr,
                         "kestrel demo: --save-image %s: not in this build: needs libpng, and no 32-bit libpng is "
                         "installed\n",
                         Settings.SaveImagePath->c_str());
            return ExitUsage;
        }
        if (std::optional<std::string> Reason = CannotWriteAt(*Settings.SaveImagePath)) {
            std::fprintf(stderr, "kestrel demo: --save-image %s: %s\n", Settings.SaveImagePath->c_str(), Reason->c_str());
            return ExitImageNotWritten;
        }
    }

    // The loader's refusal (no such file, not a driver image, an import the
    // emulated kernel lacks) names the file and why; the run loads it again.
    if (Settings.DriverImage) {
        try {
            machine::loader::LoadedImage::Load(*Settings.DriverImage);
        } catch (const machine::loader::LoadError& Refused) {
            std::string Reason = Refused.what();
            if (!Reason.starts_with(*Settings.DriverImage)) Reason = *Settings.DriverImage + ": " + Reason;
            std::fprintf(stderr, "kestrel demo: --driver-image %s\n", Reason.c_str());
            return ExitUsage;
        }
    }

    // From here SIGINT or SIGTERM stops the camera, and the summary still comes.
    StopSignals Signals("kestrel demo");
    std::printf("%s\n", demo::DescribeSetup(Settings).c_str());
    std::fflush(stdout);
    demo::DemoReport Report;
    {
        ProgressLine Line(stdout);
        demo::DemoProgress Before;
        auto Show = [&](const demo::DemoProgress& Now) {
            Line.Show(demo::FormatProgress(Now, Before));
            Before = Now;
        };
        try {
            Report = demo::RunDemoCore(Settings, Show, Line.Redraws() ? 250ms : 1000ms,
                                       [] { return StopSignals::Requested(); });
        } catch (const std::bad_alloc&) {
            throw;  // the command's own report of memory that ran out
        } catch (const std::exception& Refused) {
            Line.Finish();
            std::fprintf(stderr, "kestrel demo: %s\n", Refused.what());
            return ExitRunNotMade;
        }
    }
    std::printf("\n%s", demo::FormatSummary(Report).c_str());
    bool Saved = !Settings.SaveImagePath || SaveImage(Report, *Settings.SaveImagePath);
    std::fflush(stdout);
    // Wrong data is the failure the demo exists to catch; a file it could not
    // write is a failure too, of the command.
    if (!Report.Passed()) return 1;
    if (!Report.Interrupted && Settings.CorruptImage > Report.ImagesSent) {
        // Only a run limited by time alone (--fps 0) can end before the image.
        std::fprintf(stderr, "kestrel demo: --corrupt-image %llu: the run sent only %llu images\n",
                     static_cast<unsigned long long>(Settings.CorruptImage),
                     static_cast<unsigned long long>(Report.ImagesSent));
        return ExitUsage;
    }
    if (!Saved) return ExitImageNotWritten;
    if (Report.Interrupted) {
        std::fprintf(stderr, "kestrel demo: stopped by %s\n", StopSignals::Which());
        return ExitInterrupted;
    }
    return 0;
}

}  // namespace kestrel::tool
