#include "bench/packet_ring.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::bench {
namespace {

std::string Errno(const char* What) { return std::string(What) + " refused: " + std::strerror(errno); }

}  // namespace

PacketRing::PacketRing(std::uint16_t UdpPort) {
    Socket = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
    if (Socket < 0) {
        Refused = Errno("socket(AF_PACKET)");
        return;
    }
    int Version = TPACKET_V3;
    if (setsockopt(Socket, SOL_PACKET, PACKET_VERSION, &Version, sizeof Version) != 0) {
        Refused = Errno("PACKET_VERSION TPACKET_V3");
        return;
    }
    // Only what arrives: the loopback device shows every packet leaving too.
    int Ignore = 1;
    if (setsockopt(Socket, SOL_PACKET, PACKET_IGNORE_OUTGOING, &Ignore, sizeof Ignore) != 0) {
        Refused = Errno("PACKET_IGNORE_OUTGOING");
        return;
    }
    // IPv4, UDP, not a later fragment, destination port UdpPort; outgoing
    // packets are refused here as well, should they still come by.
    sock_filter Program[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 8, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 6),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 4),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 2, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 16),
        // (the jump targets above count from the next instruction)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, UdpPort, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0x40000),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog Filter{static_cast<unsigned short>(sizeof Program / sizeof Program[0]), Program};
    if (setsockopt(Socket, SOL_SOCKET, SO_ATTACH_FILTER, &Filter, sizeof Filter) != 0) {
        Refused = Errno("SO_ATTACH_FILTER");
        return;
    }

    BlockSize = 1u << 22;
    BlockCount = 32;
    tpacket_req3 Request{};
    Request.tp_block_size = BlockSize;
    Request.tp_block_nr = BlockCount;
    Request.tp_frame_size = 1u << 11;
    Request.tp_frame_nr = BlockSize / Request.tp_frame_size * BlockCount;
    Request.tp_retire_blk_tov = 10;  // ms: a block half full is handed over after this
    if (setsockopt(Socket, SOL_PACKET, PACKET_RX_RING, &Request, sizeof Request) != 0) {
        Refused = Errno("PACKET_RX_RING");
        return;
    }
    RingBytes = std::size_t{BlockSize} * BlockCount;
    Ring = mmap(nullptr, RingBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED | MAP_POPULATE, Socket, 0);
    if (Ring == MAP_FAILED) {
        Ring = nullptr;
        Refused = Errno("mmap of the packet ring");
        return;
    }
    sockaddr_ll Address{};
    Address.sll_family = AF_PACKET;
    Address.sll_protocol = htons(ETH_P_IP);
    Address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (Address.sll_ifindex == 0 || bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        Refused = Errno("bind to lo");
        return;
    }
}

PacketRing::~PacketRing() {
    Stop();
    if (Ring != nullptr) munmap(Ring, RingBytes);
    if (Socket >= 0) close(Socket);
}

void PacketRing::Start() {
    if (!Refused.empty() || Reader.joinable()) return;
    // Statistics are cleared by reading them.
    tpacket_stats_v3 Stats{};
    socklen_t Length = sizeof Stats;
    getsockopt(Socket, SOL_PACKET, PACKET_STATISTICS, &Stats, &Length);
    Stopping = false;
    Reader = std::thread([this] { Read(); });
}

void PacketRing::Stop() {
    if (!Reader.joinable()) return;
    Stopping = true;
    Reader.join();
    tpacket_stats_v3 Stats{};
    socklen_t Length = sizeof Stats;
    if (getsockopt(Socket, SOL_PACKET, PACKET_STATISTICS, &Stats, &Length) == 0) Drops = Stats.tp_drops;
}

// Walks the blocks the kernel has handed over, packet by packet, and gives
// each block back; reads the headers only, as a capture tool's reader loop
// does before it hands packets on.
void PacketRing::Read() {
    unsigned Block = 0;
    std::uint64_t Count = 0;
    bool Draining = false;
    for (;;) {
        auto* Descriptor =
            reinterpret_cast<tpacket_block_desc*>(static_cast<std::uint8_t*>(Ring) + std::size_t{Block} * BlockSize);
        if ((__atomic_load_n(&Descriptor->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            if (Draining) break;
            pollfd Wait{Socket, POLLIN | POLLERR, 0};
            poll(&Wait, 1, 20);
            // One more pass after the stop, for blocks the timer retired.
            if (Stopping.load()) Draining = true;
            continue;
        }
        auto* Packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<std::uint8_t*>(Descriptor) +
                                                       Descriptor->hdr.bh1.offset_to_first_pkt);
        for (unsigned I = 0; I < Descriptor->hdr.bh1.num_pkts; ++I) {
            Count += Packet->tp_snaplen > 0 ? 1 : 0;
            Packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<std::uint8_t*>(Packet) + Packet->tp_next_offset);
        }
        __atomic_store_n(&Descriptor->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        Block = (Block + 1) % BlockCount;
        Seen = Count;
    }
    Seen = Count;
}

}  // namespace kestrel::bench
