// Rebuilds GigE Vision stream blocks (images) from the UDP payloads of a GVSP
// stream, as an application reads them from payload-mode slots.
//
// Placement. The leader is packet 0, payload packets are 1..N and the trailer
// is N + 1. Every payload packet but the last carries the same number of data
// bytes, so packet k starts at (k - 1) * S where S is that common size. S is
// learned from the packets themselves: packet 1 gives it at once; otherwise a
// packet with a higher-numbered packet (or the trailer) behind it is known not
// to be the last one and gives it. Packets that arrive before S is known wait
// in a copy and are placed as soon as it is.
//
// Delivery. A block is delivered complete as soon as its leader, its trailer
// and every payload packet between them have arrived, whatever their order.
// A block that is still missing packets is decided, when
//   - a packet of a block DecisionDistance ids newer arrives (default 2: a
//     block stays open while the next one streams, so late and resent packets
//     can still fill it, and is given up when the one after that starts), or
//   - Flush() is called (the end of a stream or of a capture file),
// and then delivered incomplete, with the ids of the packets it lacks, or
// dropped (see Bounds). So at most DecisionDistance blocks are open at once,
// and never more than MaxOpenBlocks. Blocks come out in the order they are
// decided: a complete block may come out before an older block that is
// decided later as incomplete.
//
// Bounds. What a block costs follows what arrived for it, never what its
// packets claim, so that any sender able to reach the stream's port cannot
// make it costly. A block may span (by the data placed, the size its leader
// announces, or the ids of its packets and trailer) at most SpanPerByte times
// the payload bytes that arrived for it, plus SpanSlackBytes. A payload
// packet that would reach further waits in a copy until enough of the block
// has arrived (packets that come in reverse order are placed as the block
// fills). A block still beyond that when it is decided is dropped: not
// delivered, only counted (DroppedBlocks, and DroppedBlocksNote() in words).
// That is a leader announcing a huge image, a packet or trailer far past the
// data, or a block of which too little came to be worth an image. So an open
// block holds its data (at most its allowance, plus the vector's spare
// capacity), one bit per placed packet id, and copies of its waiting packets
// (their bytes and about 100 bytes of bookkeeping each); the work per packet
// is its bytes plus the logarithm of the packets waiting; and deciding a block
// walks the packet ids its allowance can hold (for a block without payload,
// at most SpanSlackBytes of them).
//
// Block ids. Blocks open only in increasing block-id order, counted with
// wrap-around (16-bit ids go 65535 -> 1; 0 is never a valid block id).
// A packet of a block that is not open and not newer than the newest block
// seen (a block already delivered, or one whose first packets came after a
// newer block had started) is late: ignored and counted. A packet more than
// RestartDistance blocks behind the newest is taken as the camera having
// started its block ids afresh: every open block is decided and the stream
// starts over from that packet. A change between standard and extended ids
// does the same.
//
// Not thread-safe: one reassembler per stream, used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/gvsp/packet.h"

namespace kestrel::gvsp {

// The most blocks a reassembler keeps open: DecisionDistance is capped here.
inline constexpr std::uint32_t MaxOpenBlocks = 64;

struct ReassemblerOptions {
    // How many block ids newer a block must arrive for an open block to be
    // given up and decided; at least 1, at most MaxOpenBlocks.
    std::uint32_t DecisionDistance = 2;
    // A packet this many blocks (or more) behind the newest block restarts
    // the stream instead of counting as late.
    std::uint32_t RestartDistance = 1024;
    // Largest block accepted, in bytes of payload data; packets that would
    // reach past it are dropped as malformed.
    std::size_t MaxBlockBytes = std::size_t{64} << 20;
    // A block may span at most SpanPerByte (at least 1) times the payload
    // bytes that arrived for it plus SpanSlackBytes; see Bounds above. With
    // 4, an incomplete block is delivered while at least a quarter of it came.
    std::uint32_t SpanPerByte = 4;
    std::size_t SpanSlackBytes = std::size_t{16} << 10;
};

// One delivered block.
struct Block {
    std::uint64_t BlockId = 0;
    bool ExtendedId = false;
    bool Complete = false;
    std::optional<Leader> LeaderFields;    // nullopt when the leader was lost
    std::optional<Trailer> TrailerFields;  // nullopt when the trailer was lost
    // The payload data: packet k at (k - 1) * S. A complete block holds
    // exactly the bytes the camera sent; an incomplete one is zero where
    // packets are missing, and at least as long as the leader announced
    // (a block whose leader announces more than its allowance is dropped).
    std::vector<std::uint8_t> Data;
    // Packets missing from an incomplete block, ascending: 0 for the leader,
    // 1..N for payload packets, N + 1 for the trailer. When the end of the
    // block cannot be known (no trailer, and no leader and packet size to
    // compute N from), TailUnknown is set: the list runs up to the highest
    // packet id that arrived, and packets after it may be missing too.
    std::vector<std::uint32_t> MissingPacketIds;
    bool TailUnknown = false;
    std::uint32_t PacketsReceived = 0;  // distinct packets, leader and trailer included

    bool HasImage() const { return LeaderFields && LeaderFields->Image; }
    // From the leader; 0 when the block has no image leader.
    std::uint32_t PixelFormat() const { return HasImage() ? LeaderFields->Image->PixelFormat : 0; }
    std::uint32_t Width() const { return HasImage() ? LeaderFields->Image->Width : 0; }
    std::uint32_t Height() const { return HasImage() ? LeaderFields->Image->Height : 0; }
    // The image data: Data up to the size the leader announces (chunk data
    // after the image is left out); all of Data when the leader does not say.
    std::span<const std::uint8_t> ImageBytes() const;
};

enum class PacketOutcome {
    Accepted,     // stored in its block
    Duplicate,    // a packet its block already has
    Late,         // of a block already delivered or older than the newest one
    Malformed,    // too short, impossible ids, or inconsistent with its block
    ErrorStatus,  // the camera marked it as an error
    Unsupported,  // a packet format other than leader, payload and trailer
};

struct ReassemblerStatistics {
    std::uint64_t Packets = 0;  // every payload given to Push
    // By the outcome Push returned; a packet that waited for the block's
    // packet size and then turned out inconsistent with it counts as
    // accepted and, later, as malformed too.
    std::uint64_t Accepted = 0;
    std::uint64_t Duplicates = 0;
    std::uint64_t Late = 0;
    std::uint64_t Malformed = 0;
    std::uint64_t ErrorStatus = 0;
    std::uint64_t Unsupported = 0;
    std::uint64_t CompleteBlocks = 0;
    std::uint64_t IncompleteBlocks = 0;
    std::uint64_t MissingPackets = 0;  // sum of the missing ids of incomplete blocks
    std::uint64_t Restarts = 0;
    // Decided but not delivered: spanning more than SpanPerByte times the
    // payload that arrived for them plus SpanSlackBytes (see Bounds).
    std::uint64_t DroppedBlocks = 0;
};

class Reassembler {
public:
    explicit Reassembler(ReassemblerOptions Options = {});

    // One UDP payload: the GVSP packet, from its header on.
    PacketOutcome Push(std::span<const std::uint8_t> UdpPayload);
    // Delivers every open block now, oldest first.
    void Flush();

    // The oldest delivered block not yet taken.
    std::optional<Block> TakeBlock();
    std::size_t ReadyBlocks() const { return Ready.size(); }
    std::size_t OpenBlocks() const { return Open.size(); }
    const ReassemblerStatistics& Statistics() const { return Stats; }
    // One line on the blocks dropped, for a tool to print; empty when none were.
    std::string DroppedBlocksNote() const;

    // Hands the storage of a taken block back for reuse by later blocks,
    // which saves an allocation per image on a steady stream.
    void Recycle(std::vector<std::uint8_t>&& Storage);

private:
    struct OpenBlock {
        std::uint64_t Id = 0;
        std::optional<Leader> LeaderFields;
        std::optional<Trailer> TrailerFields;
        std::uint32_t TrailerPacketId = 0;
        std::vector<std::uint8_t> Data;   // the payload placed; as long as the furthest, holes zero
        std::vector<bool> Placed;         // by payload packet id; index 0 unused
        // Payload packets not placed yet, by id: waiting for S, or reaching
        // past what the block may span so far.
        std::map<std::uint32_t, std::vector<std::uint8_t>> Waiting;
        std::uint32_t PayloadReceived = 0;  // distinct payload packets, placed or waiting
        std::uint32_t HighestPlacedId = 0;
        std::uint64_t PayloadBytes = 0;     // data bytes of every payload packet accepted
        std::size_t PacketSize = 0;         // common payload size S; 0 until learned
    };

    PacketOutcome AcceptLeader(OpenBlock& Target, Leader&& Fields);
    PacketOutcome AcceptPayload(OpenBlock& Target, std::uint32_t PacketId, std::span<const std::uint8_t> Body);
    PacketOutcome AcceptTrailer(OpenBlock& Target, std::uint32_t PacketId, const Trailer& Fields);
    // Where a payload packet of Size bytes ends in the data, or nullopt when
    // it contradicts the block's packet size (which must be known) or limit.
    std::optional<std::uint64_t> EndOf(const OpenBlock& Target, std::uint32_t PacketId, std::size_t Size) const;
    static void Place(OpenBlock& Target, std::uint32_t PacketId, std::span<const std::uint8_t> Bytes,
                      std::uint64_t End);
    // How far the block's data may reach with what has arrived for it.
    std::uint64_t Allowance(const OpenBlock& Target) const;
    // Learns S or places the waiting packets that now may be, after a packet was accepted.
    void Settle(OpenBlock& Target);
    void PlaceWaiting(OpenBlock& Target);
    static bool IsReceived(const OpenBlock& Target, std::uint32_t PacketId);
    static std::uint32_t HighestPayloadId(const OpenBlock& Target);
    static bool IsComplete(const OpenBlock& Target);

    OpenBlock* Find(std::uint64_t Id);
    OpenBlock& OpenNew(std::uint64_t Id);
    // Delivers the open block at Index (complete or not) and closes it.
    void Decide(std::size_t Index);
    void DecideAll();
    std::uint64_t Forward(std::uint64_t From, std::uint64_t To) const;
    bool IsNewer(std::uint64_t Than, std::uint64_t Id) const;

    ReassemblerOptions Options;
    std::vector<OpenBlock> Open;  // oldest first
    std::deque<Block> Ready;
    std::vector<std::vector<std::uint8_t>> Spare;
    bool HaveNewest = false;
    bool ExtendedIds = false;
    std::uint64_t Newest = 0;
    ReassemblerStatistics Stats;
};

}  // namespace kestrel::gvsp
