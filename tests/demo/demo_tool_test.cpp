// kestrel demo run as a program: what it refuses before the run, the exit
// status of an image it cannot write, and a signal that still gives the summary.
#include <gtest/gtest.h>

#if KESTREL_TOOL_BUILT

#include <signal.h>

#include <filesystem>
#include <string>

#include "replay_harness.h"

namespace kestrel::tool::test {
namespace {

// Small, quick runs.
const std::vector<std::string> Small = {"demo", "--size", "64x48", "--background", "500"};

std::vector<std::string> Demo(std::vector<std::string> More) {
    std::vector<std::string> Args = Small;
    Args.insert(Args.end(), More.begin(), More.end());
    return Args;
}

// Refused at once: no setup text, no run, one line, the status of its kind.
TEST(DemoTool, WhatCannotWorkIsRefusedBeforeTheRun) {
    ScratchDirectory Scratch;
    std::filesystem::create_directories(Scratch.Path() / "a-directory");
    const struct {
        std::vector<std::string> Args;
        int Exit;
        const char* Named;
    } Cases[] = {
        {Demo({"--images", "3", "--corrupt-image", "5"}), 2, "--corrupt-image 5: the run sends 3 images"},
        {Demo({"--fps", "10", "--duration", "0.3", "--corrupt-image", "4"}), 2, "--corrupt-image 4: the run sends 3 images"},
        {Demo({"--images", "2", "--save-image", "missing/last.png"}), 3, "--save-image missing/last.png: directory missing does not exist"},
        {Demo({"--images", "2", "--save-image", "a-directory"}), 3, "--save-image a-directory: it is a directory"},
        {Demo({"--", "--images", "2"}), 2, "unexpected argument '--images' after --"},
        // This test runs the 64-bit tool, where no image loads.
        {Demo({"--images", "2", "--driver-image", "kestrel.sys"}), 2,
         "--driver-image kestrel.sys: driver images load only in the 32-bit build (a 32-bit PE image cannot be "
         "mapped into this 64-bit process)"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::PrintToString(Case.Args));
        ToolResult Result = RunKestrel(Case.Args, Scratch.Path(), 60);
        EXPECT_EQ(Result.ExitCode, Case.Exit) << Result.Err;
        EXPECT_EQ(Result.Out, "");
        EXPECT_EQ(Result.Err, "kestrel demo: " + std::string(Case.Named) + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(Scratch.Path() / "missing"));
}

// A request the driver refuses ends the run with one line naming it and a
// status of its own: the data was not wrong, the run could not be made.
TEST(DemoTool, ARequestTheDriverRefusesEndsTheRunWithItsOwnStatus) {
    ScratchDirectory Scratch;
    // 80,000 slots of 9024 bytes (the slot of a 9000-byte packet of the default
    // image size): more than the machine's system space can map.
    ToolResult Result =
        RunKestrel({"demo", "--images", "3", "--packet-size", "9000", "--slots", "80000"}, Scratch.Path(), 60);
    EXPECT_EQ(Result.ExitCode, 4) << Result.Err;
    EXPECT_EQ(Result.Err,
              "kestrel demo: IOCTL_MAP_BUFFER failed: the ring of 689 MB could not be mapped into system space; use "
              "a smaller ring (STATUS_INSUFFICIENT_RESOURCES (0xC000009A))\n");
    EXPECT_NE(Result.Out.find("a ring of 80,000 slots of 9024 bytes"), std::string::npos) << Result.Out;
    EXPECT_EQ(Result.Out.find("Summary"), std::string::npos) << Result.Out;
}

// The image written where asked, and its own status when there is none to write.
TEST(DemoTool, SaveImageWritesTheLastImageOrSaysWhyNot) {
    ScratchDirectory Scratch;
    ToolResult Saved = RunKestrel(Demo({"--images", "2", "--fps", "0", "--save-image", "last.png"}), Scratch.Path(), 60);
    EXPECT_EQ(Saved.ExitCode, 0) << Saved.Err;
    EXPECT_TRUE(std::filesystem::exists(Scratch.Path() / "last.png"));
    EXPECT_NE(Saved.Out.find("written to last.png"), std::string::npos) << Saved.Out;

    // A ring of two slots holds one packet of an image sent at once: without
    // resend no image is complete, and that is not wrong data.
    ToolResult None = RunKestrel(Demo({"--images", "2", "--slots", "2", "--lockstep", "--no-resend", "--save-image",
                                       "none.png"}),
                                 Scratch.Path(), 60);
    EXPECT_EQ(None.ExitCode, 3) << None.Err;
    EXPECT_NE(None.Out.find("  verdict      PASS"), std::string::npos) << None.Out;
    EXPECT_EQ(None.Err, "kestrel demo: no complete image to write to none.png\n");
    EXPECT_FALSE(std::filesystem::exists(Scratch.Path() / "none.png"));
}

// On a network that loses 1 %: the summary says what was lost on the way
// and how resend filled it; without resend, the incomplete images are loss,
// not a failure.
TEST(DemoTool, LossOnTheWayIsReportedWithAndWithoutResend) {
    ScratchDirectory Scratch;
    const std::vector<std::string> Lossy = {"demo",   "--size",     "320x240", "--images", "40", "--fps",
                                            "0",      "--lockstep", "--loss",  "10",       "--background", "500"};
    ToolResult Resent = RunKestrel(Lossy, Scratch.Path(), 60);
    EXPECT_EQ(Resent.ExitCode, 0) << Resent.Err;
    EXPECT_NE(Resent.Out.find("  network      loses 10 packets in 1000 on the way from the camera"), std::string::npos)
        << Resent.Out;
    EXPECT_NE(Resent.Out.find("  images       40 sent: 40 complete, 0 incomplete, 0 lost entirely; "), std::string::npos)
        << Resent.Out;
    EXPECT_NE(Resent.Out.find(" after resend), 0 incomplete\n"), std::string::npos) << Resent.Out;
    EXPECT_NE(Resent.Out.find(": no image incomplete\n"), std::string::npos) << Resent.Out;
    EXPECT_NE(Resent.Out.find("  verdict      PASS"), std::string::npos) << Resent.Out;

    std::vector<std::string> NoResend = Lossy;
    NoResend.push_back("--no-resend");
    ToolResult Lost = RunKestrel(NoResend, Scratch.Path(), 60);
    EXPECT_EQ(Lost.ExitCode, 0) << Lost.Err;
    EXPECT_NE(Lost.Out.find("no resend requests (--no-resend)"), std::string::npos) << Lost.Out;
    EXPECT_NE(Lost.Out.find("images incomplete (--no-resend: nothing asked for again).\n"
                            "               Loss on the way is reported, not failed.\n"),
              std::string::npos)
        << Lost.Out;
    EXPECT_NE(Lost.Out.find("  verdict      PASS"), std::string::npos) << Lost.Out;
}

// SIGINT or SIGTERM in a long run: the camera stops, the summary comes with
// the verdict on everything sent, and the status says it was stopped.
TEST(DemoTool, ASignalStopsTheRunAndTheSummaryStillComes) {
    ScratchDirectory Scratch;
    for (int Signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(Signal));
        RunSetting Interrupt;
        Interrupt.Signal = Signal;
        // Once the setup is printed (the handlers are in place by then).
        const std::filesystem::path Out = OutputWhileRunning(Scratch.Path());
        Interrupt.When = [&] {
            std::error_code Ignored;
            return std::filesystem::file_size(Out, Ignored) > 0 && Ignored.value() == 0;
        };
        ToolResult Result = RunKestrel(Demo({"--fps", "50", "--duration", "600"}), Scratch.Path(), 120, Interrupt);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.ExitCode, 130) << Result.Err;
        EXPECT_NE(Result.Out.find("Summary (driver"), std::string::npos) << Result.Out;
        EXPECT_NE(Result.Out.find("  stopped      by a signal after"), std::string::npos) << Result.Out;
        EXPECT_NE(Result.Out.find("  verdict      PASS"), std::string::npos) << Result.Out;
        EXPECT_EQ(Result.Err, "kestrel demo: stopped by " + std::string(Signal == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
    }
}

}  // namespace
}  // namespace kestrel::tool::test

#endif
