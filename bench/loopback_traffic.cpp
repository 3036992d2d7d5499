/*
 * Streams UDP datagrams over loopback between two threads of one process and measures the CPU time
 * this costs. The sockets are set up on the calling thread, then a receiving and a sending thread
 * run against one shared deadline. The sender raises an atomic flag when it is finished, which
 * lets the receiver stop waiting for datagrams that were dropped. The results are read only after
 * both threads are joined, and the sockets are closed after that.
 */
#include "bench/loopback_traffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace kestrel::bench {
namespace {

constexpr unsigned Batch = 64;

double ThreadCpuNs() {
    timespec Now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return Now.tv_sec * 1e9 + Now.tv_nsec;
}

double ProcessCpuNs() {
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return (Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) * 1e9 +
           (Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) * 1e3;
}

sockaddr_in Loopback(std::uint16_t Port) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address;
}

// Reads errno, so it has to be called before any close() that could overwrite it.
std::string Errno(const char* What) { return std::string(What) + ": " + std::strerror(errno); }

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Returns 0 if
// any step fails.
std::uint16_t FreeLoopbackPort() {
    int Socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address = Loopback(0);
    socklen_t Length = sizeof Address;
    std::uint16_t Port = 0;
    if (Socket >= 0 && bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
        getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0) {
        Port = ntohs(Address.sin_port);
    }
    if (Socket >= 0) close(Socket);
    return Port;
}

UdpRun RunUdpStream(std::size_t PayloadLength, std::uint64_t Count, Watcher* Also, std::uint16_t* PortOut,
                    std::uint16_t Port) {
    UdpRun Run;
    int Receiver = socket(AF_INET, SOCK_DGRAM, 0);
    int Sender = socket(AF_INET, SOCK_DGRAM, 0);
    if (Receiver < 0 || Sender < 0) {
        Run.Problem = Errno("socket");
        if (Receiver >= 0) close(Receiver);
        if (Sender >= 0) close(Sender);
        return Run;
    }
    // A deep queue, so the receiver is measured rather than the drops.
    int QueueBytes = 64 << 20;
    // The forced variant may exceed the system's rmem_max but needs CAP_NET_ADMIN; without it the
    // plain option is used, which the kernel caps.
    if (setsockopt(Receiver, SOL_SOCKET, SO_RCVBUFFORCE, &QueueBytes, sizeof QueueBytes) != 0) {
        setsockopt(Receiver, SOL_SOCKET, SO_RCVBUF, &QueueBytes, sizeof QueueBytes);
    }
    // Wakes a blocked receive after 100 ms, so that the loop below gets to check the flag and the
    // deadline.
    timeval Poll{0, 100'000};
    setsockopt(Receiver, SOL_SOCKET, SO_RCVTIMEO, &Poll, sizeof Poll);
    sockaddr_in Address = Loopback(Port);
    socklen_t Length = sizeof Address;
    // The order matters: with Port 0, getsockname replaces it in Address with the port really
    // bound, and connect needs that one.
    if (bind(Receiver, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        getsockname(Receiver, reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
        connect(Sender, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        Run.Problem = Errno("bind/connect on 127.0.0.1");
        close(Receiver);
        close(Sender);
        return Run;
    }
    if (PortOut != nullptr) *PortOut = ntohs(Address.sin_port);

    const auto Deadline = std::chrono::steady_clock::now() + LoopbackTimeLimit;
    std::atomic<bool> SenderDone{false};
    std::atomic<std::uint64_t> Received{0};
    double ReceiverCpu = 0;

    std::thread ReceiveThread([&] {
        // Each message has its own slot with 64 bytes to spare: a payload of 1472 gives slots of
        // 1536 bytes, 98304 for the batch.
        std::vector<std::uint8_t> Buffers(std::size_t{Batch} * (PayloadLength + 64));
        std::vector<iovec> Vectors(Batch);
        std::vector<mmsghdr> Messages(Batch);
        for (unsigned I = 0; I < Batch; ++I) {
            Vectors[I] = {Buffers.data() + std::size_t{I} * (PayloadLength + 64), PayloadLength + 64};
            Messages[I] = {};
            Messages[I].msg_hdr.msg_iov = &Vectors[I];
            Messages[I].msg_hdr.msg_iovlen = 1;
        }
        const double Start = ThreadCpuNs();
        std::uint64_t Got = 0;
        while (Got < Count && std::chrono::steady_clock::now() < Deadline) {
            // MSG_WAITFORONE blocks for the first datagram only, then takes whatever else is
            // already queued.
            int N = recvmmsg(Receiver, Messages.data(), Batch, MSG_WAITFORONE, nullptr);
            if (N > 0) {
                Got += static_cast<std::uint64_t>(N);
            } else if (SenderDone.load()) {
                break;  // the timeout ran out after the last datagram: the rest was dropped
            }
        }
        ReceiverCpu = ThreadCpuNs() - Start;
        Received = Got;
    });

    if (Also != nullptr) Also->Start();
    const double ProcessStart = ProcessCpuNs();
    std::thread SendThread([&] {
        std::vector<std::uint8_t> Payload(PayloadLength, 0x5A);
        // All entries share one payload buffer, which sending only reads.
        std::vector<iovec> Vectors(Batch, iovec{Payload.data(), PayloadLength});
        std::vector<mmsghdr> Messages(Batch);
        for (unsigned I = 0; I < Batch; ++I) {
            Messages[I] = {};
            Messages[I].msg_hdr.msg_iov = &Vectors[I];
            Messages[I].msg_hdr.msg_iovlen = 1;
        }
        std::uint64_t Sent = 0;
        while (Sent < Count && std::chrono::steady_clock::now() < Deadline) {
            // The last batch may be short: a Count of 100 goes out as 64 and then 36.
            unsigned Now = static_cast<unsigned>(std::min<std::uint64_t>(Batch, Count - Sent));
            int N = sendmmsg(Sender, Messages.data(), Now, 0);
            // A partial send advances by what was accepted; a failed one adds nothing and is tried
            // again until the deadline.
            if (N > 0) Sent += static_cast<std::uint64_t>(N);
        }
        Run.Sent = Sent;
        SenderDone = true;
    });
    SendThread.join();
    ReceiveThread.join();
    // Taken before the watcher is stopped, so the work of stopping it is not counted.
    Run.ProcessCpuNs = ProcessCpuNs() - ProcessStart;
    if (Also != nullptr) Also->Stop();
    Run.Received = Received;
    Run.ReceiverCpuNs = ReceiverCpu;
    close(Sender);
    close(Receiver);
    // Partial loss is no problem here; it shows as Received below Sent.
    if (Run.Received == 0) Run.Problem = "nothing received on 127.0.0.1";
    return Run;
}

}  // namespace kestrel::bench
