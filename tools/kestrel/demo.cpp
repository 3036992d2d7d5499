// kestrel demo: the command line around the demo's core.
#include <chrono>
#include <cstdio>

#include "client/gvsp/mono_image.h"
#include "client/gvsp/png_writer.h"
#include "tools/kestrel/commands.h"
#include "tools/kestrel/demo_run.h"
#include "tools/kestrel/demo_settings.h"
#include "tools/kestrel/demo_summary.h"
#include "tools/kestrel/progress_line.h"

namespace kestrel::tool {
namespace {

using namespace std::chrono_literals;

// Writes the last complete image; false (with a message) when there is none
// or it cannot be written.
bool SaveImage(const demo::DemoReport& Report, const std::string& Path) {
    if (!Report.LastImage) {
        std::fprintf(stderr, "kestrel demo: no complete image to write to %s\n", Path.c_str());
        return false;
    }
    std::optional<gvsp::MonoImageView> Image = gvsp::MonoImageOf(*Report.LastImage);
    if (!Image) {
        std::fprintf(stderr, "kestrel demo: the last image is not a monochrome image; %s not written\n", Path.c_str());
        return false;
    }
    try {
        gvsp::WritePng(Path, *Image);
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
    demo::ParsedArguments Parsed = demo::ParseDemoArguments(Args);
    if (std::holds_alternative<demo::HelpRequested>(Parsed)) {
        std::fputs(demo::DemoUsage().c_str(), stdout);
        return 0;
    }
    if (const auto* Error = std::get_if<demo::ArgumentError>(&Parsed)) {
        std::fprintf(stderr, "kestrel demo: %s\n", Error->Message.c_str());
        return 2;
    }
    const demo::DemoSettings& Settings = std::get<demo::DemoSettings>(Parsed);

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
        Report = demo::RunDemoCore(Settings, Show, Line.Redraws() ? 250ms : 1000ms);
    }
    std::printf("\n%s", demo::FormatSummary(Report).c_str());
    bool Saved = !Settings.SaveImagePath || SaveImage(Report, *Settings.SaveImagePath);
    std::fflush(stdout);
    // Wrong data is the failure the demo exists to catch; a file it could not
    // write is a failure too, of the command.
    return Report.Passed() && Saved ? 0 : 1;
}

}  // namespace kestrel::tool
