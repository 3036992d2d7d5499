#include "tools/kestrel/replay_pcap_writer.h"

#include <cstdio>
#include <stdexcept>

namespace kestrel::tool {

PcapWriter::PcapWriter(const std::string& FilePath, int LinkType, std::uint32_t SnapLength) : Path(FilePath) {
    Dead = pcap_open_dead(LinkType, static_cast<int>(SnapLength));
    if (!Dead) throw std::runtime_error(Path + ": cannot prepare a pcap file");
    Dumper = pcap_dump_open(Dead, Path.c_str());
    if (!Dumper) {
        // libpcap's message starts with the file name already.
        std::string Problem = pcap_geterr(Dead);
        pcap_close(Dead);
        Dead = nullptr;
        if (Problem.rfind(Path + ": ", 0) == 0) Problem.erase(0, Path.size() + 2);
        throw std::runtime_error(Path + ": cannot create: " + Problem);
    }
}

PcapWriter::~PcapWriter() {
    if (Dumper) pcap_dump_close(Dumper);
    if (Dead) pcap_close(Dead);
}

void PcapWriter::Write(std::span<const std::uint8_t> Bytes, const timeval& Timestamp) {
    pcap_pkthdr Header{};
    Header.ts = Timestamp;
    Header.caplen = static_cast<bpf_u_int32>(Bytes.size());
    Header.len = static_cast<bpf_u_int32>(Bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(Dumper), &Header, Bytes.data());
}

void PcapWriter::Close() {
    if (!Dumper) return;
    bool Failed = pcap_dump_flush(Dumper) != 0 || std::ferror(pcap_dump_file(Dumper)) != 0;
    pcap_dump_close(Dumper);
    Dumper = nullptr;
    pcap_close(Dead);
    Dead = nullptr;
    if (Failed) throw std::runtime_error(Path + ": writing failed");
}

}  // namespace kestrel::tool
