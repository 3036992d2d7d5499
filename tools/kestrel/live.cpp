// kestrel live: frames of a Linux interface, read with libpcap, indicated on
// the simulated machine's Ethernet adapter as they arrive.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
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

constexpr const char* Name = "kestrel live";
constexpr int SnapLength = 262144;
constexpr int PollMilliseconds = 100;
// Room for bursts: a camera sends an image's packets back to back.
constexpr int BufferBytes = 32 << 20;

volatile std::sig_atomic_t StopRequested = 0;

void OnStopSignal(int) { StopRequested = 1; }

// SIGINT and SIGTERM end the capture (the summary is still written); the
// previous handlers come back when the capture ends.
class StopSignals {
public:
    StopSignals() {
        StopRequested = 0;
        struct sigaction Action {};
        Action.sa_handler = OnStopSignal;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGINT, &Action, &OldInterrupt);
        sigaction(SIGTERM, &Action, &OldTerminate);
    }
    ~StopSignals() {
        sigaction(SIGINT, &OldInterrupt, nullptr);
        sigaction(SIGTERM, &OldTerminate, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction OldInterrupt {};
    struct sigaction OldTerminate {};
};

struct PcapCloser {
    void operator()(pcap_t* Capture) const { pcap_close(Capture); }
};
using LiveCapture = std::unique_ptr<pcap_t, PcapCloser>;

LiveCapture OpenInterface(const std::string& Interface) {
    char Error[PCAP_ERRBUF_SIZE] = {};
    LiveCapture Capture(pcap_create(Interface.c_str(), Error));
    if (!Capture) throw std::runtime_error(Interface + ": " + Error);
    pcap_t* Handle = Capture.get();
    if (pcap_set_snaplen(Handle, SnapLength) != 0 || pcap_set_promisc(Handle, 0) != 0 ||
        pcap_set_immediate_mode(Handle, 1) != 0 || pcap_set_timeout(Handle, PollMilliseconds) != 0 ||
        pcap_set_buffer_size(Handle, BufferBytes) != 0) {
        throw std::runtime_error(Interface + ": cannot set the capture options");
    }
    int Activated = pcap_activate(Handle);
    if (Activated < 0) {
        std::string Detail = pcap_geterr(Handle);
        throw std::runtime_error(Interface + ": " + pcap_statustostr(Activated) + (Detail.empty() ? "" : ": " + Detail));
    }
    if (Activated > 0) std::fprintf(stderr, "%s: %s: %s\n", Name, Interface.c_str(), pcap_statustostr(Activated));
    int LinkType = pcap_datalink(Handle);
    if (LinkType != DLT_EN10MB) {
        throw std::runtime_error(Interface + ": link type " + std::to_string(LinkType) + " is not Ethernet");
    }
    // Only what the interface receives: the adapter indicates received frames.
    if (pcap_setdirection(Handle, PCAP_D_IN) != 0) {
        throw std::runtime_error(Interface + ": cannot capture received frames only: " + pcap_geterr(Handle));
    }
    if (pcap_setnonblock(Handle, 1, Error) != 0) throw std::runtime_error(Interface + ": " + Error);
    return Capture;
}

struct Delivery {
    ReplayEngine* Run;
    pcap_t* Capture;
    std::exception_ptr Failure;
};

void Deliver(u_char* User, const pcap_pkthdr* Header, const u_char* Data) {
    auto* Into = reinterpret_cast<Delivery*>(User);
    if (Into->Failure) return;
    try {
        Into->Run->Indicate(std::span<const std::uint8_t>(Data, Header->caplen), Header->ts);
    } catch (...) {
        // Not through libpcap's C frames: kept and rethrown after the dispatch.
        Into->Failure = std::current_exception();
        pcap_breakloop(Into->Capture);
    }
}

void PrintHelp() {
    std::printf("usage: kestrel live --interface IF [--stream SPEC]... [--duration SECONDS] [--passed FILE]\n"
                "                    [--split BYTES] [--save-images DIR]\n\n"
                "Frames received on the Linux interface IF (libpcap, immediate mode, not promiscuous)\n"
                "are indicated on the simulated machine's Ethernet adapter as they arrive, each alone in\n"
                "its NET_BUFFER_LIST with receive flags 0, until SECONDS have passed or SIGINT/SIGTERM\n"
                "(default: until a signal). Sessions, outputs and summary as kestrel replay. Options:\n"
                "  --interface IF       the interface to read (required)\n"
                "  --duration SECONDS   stop after this many seconds\n%s",
                RunOptionsHelp().c_str());
}

}  // namespace

int RunLive(const Arguments& Args) {
    RunOptions Options;
    std::string Interface;
    std::size_t Seconds = 0;
    try {
        for (std::size_t At = 0; At < Args.size();) {
            std::string Value;
            if (Args[At] == "--help" || Args[At] == "-h") {
                PrintHelp();
                return 0;
            }
            if (TakeRunOption(Args, At, Options)) continue;
            if (TakeValue(Args, At, "--interface", Value)) {
                if (Value.empty()) throw UsageError("--interface needs a name");
                Interface = Value;
                continue;
            }
            if (TakeValue(Args, At, "--duration", Value)) {
                Seconds = ParsePositive("--duration", Value);
                continue;
            }
            throw UsageError("unexpected argument '" + Args[At] + "'");
        }
        if (Interface.empty()) throw UsageError("no --interface given (kestrel live --help)");
    } catch (const UsageError& Bad) {
        std::fprintf(stderr, "%s: %s\n", Name, Bad.what());
        return 2;
    }

    try {
        LiveCapture Capture = OpenInterface(Interface);
        ReplayEngine Run(Options, Name);
        Run.Start();
        StopSignals Signals;
        const auto Deadline = Seconds == 0 ? std::chrono::steady_clock::time_point::max()
                                           : std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
        std::fprintf(stderr, "%s: capturing on %s\n", Name, Interface.c_str());
        std::fflush(stderr);

        Delivery Into{&Run, Capture.get(), nullptr};
        pollfd Ready{pcap_get_selectable_fd(Capture.get()), POLLIN, 0};
        if (Ready.fd < 0) throw std::runtime_error(Interface + ": no descriptor to wait on");
        while (!StopRequested) {
            auto Now = std::chrono::steady_clock::now();
            if (Now >= Deadline) break;
            auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now).count() + 1;
            int Wait = Left < PollMilliseconds ? static_cast<int>(Left) : PollMilliseconds;
            if (poll(&Ready, 1, Wait) < 0 && errno != EINTR) throw std::runtime_error(Interface + ": poll failed");
            int Result = pcap_dispatch(Capture.get(), -1, Deliver, reinterpret_cast<u_char*>(&Into));
            if (Into.Failure) std::rethrow_exception(Into.Failure);
            if (Result == PCAP_ERROR) throw std::runtime_error(Interface + ": " + pcap_geterr(Capture.get()));
        }

        pcap_stat Statistics{};
        if (pcap_stats(Capture.get(), &Statistics) == 0 && Statistics.ps_drop > 0) {
            std::fprintf(stderr, "%s: libpcap dropped %u frames\n", Name, Statistics.ps_drop);
        }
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
