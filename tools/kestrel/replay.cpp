// kestrel replay: a capture file run through the driver, frame by frame,
// deterministically.
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include <pcap/pcap.h>

#include "tools/kestrel/commands.h"
#include "tools/kestrel/replay_arguments.h"
#include "tools/kestrel/replay_engine.h"

namespace kestrel::tool {
namespace {

constexpr const char* Name = "kestrel replay";

// A capture problem: one line naming the file and what is wrong.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PcapCloser {
    void operator()(pcap_t* Capture) const { pcap_close(Capture); }
};
using CaptureFile = std::unique_ptr<pcap_t, PcapCloser>;

CaptureFile OpenCapture(const std::string& Path) {
    char Error[PCAP_ERRBUF_SIZE] = {};
    CaptureFile Capture(pcap_open_offline(Path.c_str(), Error));
    if (!Capture) throw CaptureError(Path + ": cannot read the capture: " + Error);
    int LinkType = pcap_datalink(Capture.get());
    if (LinkType != DLT_EN10MB) {
        const char* LinkName = pcap_datalink_val_to_name(LinkType);
        throw CaptureError(Path + ": link type " + std::to_string(LinkType) + (LinkName ? std::string(" (") + LinkName + ")" : "") +
                           " is not Ethernet");
    }
    return Capture;
}

// Reads every record, handing each to Frame when given. Throws CaptureError
// at a malformed record.
template <typename Handler>
std::uint64_t ReadCapture(const std::string& Path, Handler&& Frame) {
    CaptureFile Capture = OpenCapture(Path);
    std::uint64_t Records = 0;
    for (;;) {
        pcap_pkthdr* Header = nullptr;
        const u_char* Data = nullptr;
        int Result = pcap_next_ex(Capture.get(), &Header, &Data);
        if (Result == PCAP_ERROR_BREAK) return Records;
        if (Result != 1) {
            throw CaptureError(Path + ": record " + std::to_string(Records + 1) + ": " + pcap_geterr(Capture.get()));
        }
        ++Records;
        Frame(std::span<const std::uint8_t>(Data, Header->caplen), Header->ts);
    }
}

void PrintHelp() {
    std::printf("usage: kestrel replay CAPTURE [--stream SPEC]... [--passed FILE] [--split BYTES] [--save-images DIR]\n\n"
                "Runs the frames of CAPTURE (pcap or pcapng, Ethernet) through the KESTREL driver in a\n"
                "simulated machine: each record becomes one NET_BUFFER_LIST indicated alone with receive\n"
                "flags 0, in file order, and its consequences (slots stored, wait requests answered, the\n"
                "application's reaction) are complete before the next record. The same inputs give\n"
                "byte-identical outputs. Options:\n%s",
                RunOptionsHelp().c_str());
}

}  // namespace

int RunReplay(const Arguments& Args) {
    RunOptions Options;
    std::string CapturePath;
    try {
        for (std::size_t At = 0; At < Args.size();) {
            if (Args[At] == "--help" || Args[At] == "-h") {
                PrintHelp();
                return 0;
            }
            if (TakeRunOption(Args, At, Options)) continue;
            if (Args[At].starts_with("-") && Args[At] != "-") throw UsageError("unknown option '" + Args[At] + "'");
            if (!CapturePath.empty()) throw UsageError("one capture file only ('" + CapturePath + "', then '" + Args[At] + "')");
            CapturePath = Args[At++];
        }
        if (CapturePath.empty()) throw UsageError("no capture file given (kestrel replay --help)");
    } catch (const UsageError& Bad) {
        std::fprintf(stderr, "%s: %s\n", Name, Bad.what());
        return 2;
    }

    try {
        // The whole file is read once before the run, so that a malformed
        // capture is refused before any output is written.
        ReadCapture(CapturePath, [](std::span<const std::uint8_t>, const timeval&) {});

        ReplayEngine Run(Options, Name);
        Run.Start();
        ReadCapture(CapturePath, [&Run](std::span<const std::uint8_t> Frame, const timeval& Timestamp) {
            Run.Indicate(Frame, Timestamp);
        });
        Run.Finish();
        std::fputs(Run.Summary().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& Failure) {
        std::fprintf(stderr, "%s: %s\n", Name, Failure.what());
        return 1;
    }
}

}  // namespace kestrel::tool
