#include "client/gvsp/reassembler.h"

#include <algorithm>
#include <cstring>

namespace kestrel::gvsp {
namespace {

// Packet ids beyond the 24 bits of the standard header are refused in the
// extended form too: no real block has that many packets, and the per-block
// bookkeeping stays bounded.
constexpr std::uint32_t MaxPacketId = 0xffffff;
constexpr std::uint64_t StandardIdCount = 65535;  // ids 1..65535
constexpr std::size_t SpareBuffers = 4;

}  // namespace

std::span<const std::uint8_t> Block::ImageBytes() const {
    std::span<const std::uint8_t> All(Data);
    if (!LeaderFields || !LeaderFields->Image) return All;
    std::uint64_t Bytes = LeaderFields->Image->ImageBytes();
    if (Bytes == 0 || Bytes >= All.size()) return All;
    return All.first(static_cast<std::size_t>(Bytes));
}

Reassembler::Reassembler(ReassemblerOptions Options) : Options(Options) {
    if (this->Options.DecisionDistance == 0) this->Options.DecisionDistance = 1;
}

std::uint64_t Reassembler::Forward(std::uint64_t From, std::uint64_t To) const {
    if (ExtendedIds) return To - From;
    return (To + StandardIdCount - From) % StandardIdCount;
}

bool Reassembler::IsNewer(std::uint64_t Than, std::uint64_t Id) const {
    std::uint64_t Distance = Forward(Than, Id);
    std::uint64_t Half = ExtendedIds ? (std::uint64_t{1} << 63) : StandardIdCount / 2;
    return Distance != 0 && Distance <= Half;
}

PacketOutcome Reassembler::Push(std::span<const std::uint8_t> UdpPayload) {
    ++Stats.Packets;
    auto Count = [this](PacketOutcome Outcome) {
        switch (Outcome) {
            case PacketOutcome::Accepted: ++Stats.Accepted; break;
            case PacketOutcome::Duplicate: ++Stats.Duplicates; break;
            case PacketOutcome::Late: ++Stats.Late; break;
            case PacketOutcome::Malformed: ++Stats.Malformed; break;
            case PacketOutcome::ErrorStatus: ++Stats.ErrorStatus; break;
            case PacketOutcome::Unsupported: ++Stats.Unsupported; break;
        }
        return Outcome;
    };

    std::optional<PacketHeader> Header = ParsePacketHeader(UdpPayload);
    if (!Header || Header->BlockId == 0) return Count(PacketOutcome::Malformed);
    if (Header->Status & StatusErrorBit) return Count(PacketOutcome::ErrorStatus);
    auto Format = static_cast<PacketFormat>(Header->Format);
    if (Format != PacketFormat::Leader && Format != PacketFormat::Payload && Format != PacketFormat::Trailer) {
        return Count(PacketOutcome::Unsupported);
    }

    // Everything that can be checked without the block first, so that a
    // broken packet never opens a block or moves the stream on.
    std::span<const std::uint8_t> Body = UdpPayload.subspan(Header->Length);
    std::optional<Leader> LeaderFields;
    std::optional<Trailer> TrailerFields;
    switch (Format) {
        case PacketFormat::Leader:
            if (Header->PacketId == 0) LeaderFields = ParseLeader(Body);
            if (!LeaderFields) return Count(PacketOutcome::Malformed);
            break;
        case PacketFormat::Payload:
            if (Header->PacketId == 0 || Header->PacketId > MaxPacketId || Body.empty()) {
                return Count(PacketOutcome::Malformed);
            }
            break;
        case PacketFormat::Trailer:
            if (Header->PacketId != 0 && Header->PacketId <= MaxPacketId + 1) TrailerFields = ParseTrailer(Body);
            if (!TrailerFields) return Count(PacketOutcome::Malformed);
            break;
    }

    if (HaveNewest && Header->ExtendedId != ExtendedIds) {
        ++Stats.Restarts;
        DecideAll();
        HaveNewest = false;
    }
    ExtendedIds = Header->ExtendedId;

    OpenBlock* Target = Find(Header->BlockId);
    if (!Target) {
        if (HaveNewest && !IsNewer(Newest, Header->BlockId)) {
            if (Forward(Header->BlockId, Newest) <= Options.RestartDistance) return Count(PacketOutcome::Late);
            ++Stats.Restarts;
            DecideAll();
        } else if (HaveNewest) {
            // Give up the blocks that the new one leaves too far behind.
            for (std::size_t I = 0; I < Open.size();) {
                if (Forward(Open[I].Id, Header->BlockId) >= Options.DecisionDistance) {
                    Decide(I);
                } else {
                    ++I;
                }
            }
        }
        HaveNewest = true;
        Newest = Header->BlockId;
        Target = &OpenNew(Header->BlockId);
    }

    PacketOutcome Outcome = PacketOutcome::Malformed;
    switch (Format) {
        case PacketFormat::Leader: Outcome = AcceptLeader(*Target, std::move(*LeaderFields)); break;
        case PacketFormat::Payload: Outcome = AcceptPayload(*Target, Header->PacketId, Body); break;
        case PacketFormat::Trailer: Outcome = AcceptTrailer(*Target, Header->PacketId, *TrailerFields); break;
    }
    if (Outcome == PacketOutcome::Accepted && IsComplete(*Target)) {
        Decide(static_cast<std::size_t>(Target - Open.data()));
    }
    return Count(Outcome);
}

PacketOutcome Reassembler::AcceptLeader(OpenBlock& Target, Leader&& Fields) {
    if (Target.LeaderFields) return PacketOutcome::Duplicate;
    if (auto Bytes = Fields.PayloadBytes(); Bytes && *Bytes <= Options.MaxBlockBytes) {
        if (Target.Data.size() < *Bytes) Target.Data.resize(static_cast<std::size_t>(*Bytes));
    }
    Target.LeaderFields = std::move(Fields);
    return PacketOutcome::Accepted;
}

PacketOutcome Reassembler::AcceptTrailer(OpenBlock& Target, std::uint32_t PacketId, const Trailer& Fields) {
    if (Target.TrailerFields) {
        return PacketId == Target.TrailerPacketId ? PacketOutcome::Duplicate : PacketOutcome::Malformed;
    }
    // The trailer follows every payload packet of its block.
    if (PacketId <= Target.HighestPayloadId) return PacketOutcome::Malformed;
    Target.TrailerFields = Fields;
    Target.TrailerPacketId = PacketId;
    LearnPacketSize(Target);
    return PacketOutcome::Accepted;
}

PacketOutcome Reassembler::AcceptPayload(OpenBlock& Target, std::uint32_t Id, std::span<const std::uint8_t> Body) {
    if (Target.TrailerFields && Id >= Target.TrailerPacketId) return PacketOutcome::Malformed;
    if (Id < Target.Received.size() && Target.Received[Id]) return PacketOutcome::Duplicate;

    if (Target.PacketSize == 0 && Id == 1) {
        // Packet 1 starts the data. If it is not the last packet its size
        // is the common size; if it is, no other packet needs that size.
        Target.PacketSize = Body.size();
    }
    if (Target.PacketSize == 0) {
        if (Body.size() > Options.MaxBlockBytes) return PacketOutcome::Malformed;
        Target.Staged.push_back({Id, std::vector<std::uint8_t>(Body.begin(), Body.end())});
    } else if (!Place(Target, Id, Body)) {
        return PacketOutcome::Malformed;
    }
    if (Target.Received.size() <= Id) Target.Received.resize(std::max<std::size_t>(Id + 1, Target.Received.size() * 2));
    Target.Received[Id] = true;
    ++Target.PayloadReceived;
    Target.HighestPayloadId = std::max(Target.HighestPayloadId, Id);
    if (Target.PacketSize == 0) {
        LearnPacketSize(Target);
    } else {
        PlaceStaged(Target);
    }
    return PacketOutcome::Accepted;
}

bool Reassembler::Place(OpenBlock& Target, std::uint32_t PacketId, std::span<const std::uint8_t> Bytes) {
    // Only the last payload packet may be shorter than the others, and none longer.
    if (Bytes.size() > Target.PacketSize) return false;
    bool Last = Target.TrailerFields && PacketId + 1 == Target.TrailerPacketId;
    if (Bytes.size() < Target.PacketSize && Target.TrailerFields && !Last) return false;
    std::uint64_t Offset = std::uint64_t{PacketId - 1} * Target.PacketSize;
    std::uint64_t End = Offset + Bytes.size();
    if (End > Options.MaxBlockBytes) return false;
    // Without a leader the size is learned as packets come (resize grows the capacity geometrically).
    if (Target.Data.size() < End) Target.Data.resize(static_cast<std::size_t>(End));
    std::memcpy(Target.Data.data() + Offset, Bytes.data(), Bytes.size());
    Target.DataEnd = std::max(Target.DataEnd, static_cast<std::size_t>(End));
    return true;
}

void Reassembler::LearnPacketSize(OpenBlock& Target) {
    if (Target.PacketSize != 0 || Target.Staged.empty()) return;
    // A packet with a later packet (or the trailer) behind it is not the last
    // one, so it has the common size.
    std::uint32_t Highest = 0;
    for (const StagedPacket& Packet : Target.Staged) Highest = std::max(Highest, Packet.PacketId);
    for (const StagedPacket& Packet : Target.Staged) {
        bool NotLast = Packet.PacketId < Highest ||
                       (Target.TrailerFields && Packet.PacketId + 1 < Target.TrailerPacketId);
        if (NotLast) {
            Target.PacketSize = Packet.Bytes.size();
            break;
        }
    }
    PlaceStaged(Target);
}

void Reassembler::PlaceStaged(OpenBlock& Target) {
    if (Target.PacketSize == 0 || Target.Staged.empty()) return;
    for (StagedPacket& Packet : Target.Staged) {
        if (!Place(Target, Packet.PacketId, Packet.Bytes)) {
            // It contradicts the packets placed: take it back as malformed.
            Target.Received[Packet.PacketId] = false;
            --Target.PayloadReceived;
            ++Stats.Malformed;
        }
    }
    Target.Staged.clear();
    Target.HighestPayloadId = 0;
    for (std::uint32_t Id = static_cast<std::uint32_t>(Target.Received.size()); Id-- > 1;) {
        if (Target.Received[Id]) {
            Target.HighestPayloadId = Id;
            break;
        }
    }
}

bool Reassembler::IsComplete(const OpenBlock& Target) {
    return Target.LeaderFields && Target.TrailerFields && Target.Staged.empty() &&
           Target.PayloadReceived + 1 == Target.TrailerPacketId;
}

Reassembler::OpenBlock* Reassembler::Find(std::uint64_t Id) {
    for (OpenBlock& Candidate : Open) {
        if (Candidate.Id == Id) return &Candidate;
    }
    return nullptr;
}

Reassembler::OpenBlock& Reassembler::OpenNew(std::uint64_t Id) {
    OpenBlock& Created = Open.emplace_back();
    Created.Id = Id;
    if (!Spare.empty()) {
        Created.Data = std::move(Spare.back());
        Spare.pop_back();
        Created.Data.clear();
    }
    return Created;
}

void Reassembler::Recycle(std::vector<std::uint8_t>&& Storage) {
    if (Spare.size() < SpareBuffers && Storage.capacity() != 0) Spare.push_back(std::move(Storage));
}

void Reassembler::Decide(std::size_t Index) {
    OpenBlock& Target = Open[Index];
    if (Target.PacketSize == 0 && !Target.Staged.empty()) {
        // The common size was never learned (only the last packets came, or
        // a single one): take the largest packet seen as full-sized.
        for (const StagedPacket& Packet : Target.Staged) {
            Target.PacketSize = std::max(Target.PacketSize, Packet.Bytes.size());
        }
        PlaceStaged(Target);
    }

    Block Result;
    Result.BlockId = Target.Id;
    Result.ExtendedId = ExtendedIds;
    Result.Complete = IsComplete(Target);
    Result.LeaderFields = Target.LeaderFields;
    Result.TrailerFields = Target.TrailerFields;
    Result.PacketsReceived = Target.PayloadReceived + (Target.LeaderFields ? 1 : 0) + (Target.TrailerFields ? 1 : 0);

    if (Result.Complete) {
        // Exactly what the camera sent, even when that is less than the leader announced.
        Target.Data.resize(Target.DataEnd);
        ++Stats.CompleteBlocks;
    } else {
        if (!Target.LeaderFields) Result.MissingPacketIds.push_back(0);
        std::uint64_t PayloadCount = Target.HighestPayloadId;
        bool EndKnown = false;
        if (Target.TrailerFields) {
            PayloadCount = Target.TrailerPacketId - 1;
            EndKnown = true;
        } else if (Target.LeaderFields && Target.PacketSize != 0) {
            if (auto Bytes = Target.LeaderFields->PayloadBytes()) {
                std::uint64_t Expected = (*Bytes + Target.PacketSize - 1) / Target.PacketSize;
                if (Expected >= Target.HighestPayloadId && Expected <= MaxPacketId) {
                    PayloadCount = Expected;
                    EndKnown = true;
                }
            }
        }
        for (std::uint64_t Id = 1; Id <= PayloadCount; ++Id) {
            if (Id >= Target.Received.size() || !Target.Received[Id]) {
                Result.MissingPacketIds.push_back(static_cast<std::uint32_t>(Id));
            }
        }
        if (!Target.TrailerFields && EndKnown) {
            Result.MissingPacketIds.push_back(static_cast<std::uint32_t>(PayloadCount + 1));
        }
        // Holes stay zero; the data is already at least as long as the leader announced.
        Result.TailUnknown = !EndKnown;
        ++Stats.IncompleteBlocks;
        Stats.MissingPackets += Result.MissingPacketIds.size();
    }
    Result.Data = std::move(Target.Data);
    Ready.push_back(std::move(Result));
    Open.erase(Open.begin() + static_cast<std::ptrdiff_t>(Index));
}

void Reassembler::DecideAll() {
    while (!Open.empty()) Decide(0);
}

void Reassembler::Flush() { DecideAll(); }

std::optional<Block> Reassembler::TakeBlock() {
    if (Ready.empty()) return std::nullopt;
    Block Taken = std::move(Ready.front());
    Ready.pop_front();
    return Taken;
}

}  // namespace kestrel::gvsp
