#include "machine/ndis/restart_attributes.h"

#include <new>

namespace kestrel::machine {
namespace {

constexpr std::size_t DataOffset = offsetof(NDIS_RESTART_ATTRIBUTES, Data);
static_assert(DataOffset % alignof(NDIS_RESTART_GENERAL_ATTRIBUTES) == 0,
              "the general attributes lie aligned in an entry's data");
constexpr std::size_t SecondEntryDataLength = 24;

PNDIS_RESTART_ATTRIBUTES MakeEntry(std::unique_ptr<std::byte[]>& Storage, NDIS_OID Oid, std::size_t DataLength) {
    // Zeroed, so that padding bytes compare equal before and after a restart.
    Storage = std::make_unique<std::byte[]>(DataOffset + DataLength);
    auto* Entry = new (Storage.get()) NDIS_RESTART_ATTRIBUTES{};
    Entry->Oid = Oid;
    Entry->DataLength = static_cast<ULONG>(DataLength);
    return Entry;
}

}  // namespace

RestartAttributes::RestartAttributes(ULONG LookaheadSize) {
    Head = MakeEntry(HeadStorage, OID_GEN_MINIPORT_RESTART_ATTRIBUTES, sizeof(NDIS_RESTART_GENERAL_ATTRIBUTES));
    Tail = MakeEntry(TailStorage, OID_GEN_RECEIVE_SCALE_CAPABILITIES, SecondEntryDataLength);
    Head->Next = Tail;

    auto* General = new (Head->Data) NDIS_RESTART_GENERAL_ATTRIBUTES{};
    General->Header.Type = NDIS_OBJECT_TYPE_RESTART_GENERAL_ATTRIBUTES;
    General->Header.Revision = NDIS_RESTART_GENERAL_ATTRIBUTES_REVISION_1;
    General->Header.Size = NDIS_SIZEOF_RESTART_GENERAL_ATTRIBUTES_REVISION_1;
    General->MtuSize = 1500;
    General->MaxXmitLinkSpeed = 1'000'000'000ULL;
    General->MaxRcvLinkSpeed = 1'000'000'000ULL;
    General->LookaheadSize = LookaheadSize;
    General->MacOptions = 0x0000000F;
    General->SupportedPacketFilters = 0x0000002F;
    General->MaxMulticastListSize = 32;
    General->RecvScaleCapabilities = nullptr;
    General->AccessType = NET_IF_ACCESS_BROADCAST;
    General->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    General->SupportedStatistics = 0x00000FFF;
    General->DataBackFillSize = 0;
    General->ContextBackFillSize = 0;

    for (std::size_t I = 0; I < SecondEntryDataLength; ++I) Tail->Data[I] = static_cast<UCHAR>(0xA0 + I);
}

NDIS_RESTART_GENERAL_ATTRIBUTES& RestartAttributes::General() {
    return *std::launder(reinterpret_cast<NDIS_RESTART_GENERAL_ATTRIBUTES*>(Head->Data));
}

std::vector<std::uint8_t> RestartAttributes::FirstEntryBytes() const {
    const auto* Bytes = reinterpret_cast<const std::uint8_t*>(HeadStorage.get());
    return {Bytes, Bytes + DataOffset + sizeof(NDIS_RESTART_GENERAL_ATTRIBUTES)};
}

std::vector<std::uint8_t> RestartAttributes::SecondEntryBytes() const {
    const auto* Bytes = reinterpret_cast<const std::uint8_t*>(TailStorage.get());
    return {Bytes, Bytes + DataOffset + SecondEntryDataLength};
}

}  // namespace kestrel::machine
