// The restart attributes a miniport announces when its stack restarts: a
// list of NDIS_RESTART_ATTRIBUTES entries whose first entry holds the
// general attributes (NDIS_RESTART_GENERAL_ATTRIBUTES), followed here by one
// further entry, so that a test can see what a filter changed in the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ndis.h"

namespace kestrel::machine {

class RestartAttributes {
public:
    // The general attributes of an Ethernet adapter with a look-ahead size of
    // LookaheadSize; the further entry carries a byte pattern.
    explicit RestartAttributes(ULONG LookaheadSize = 256);
    RestartAttributes(const RestartAttributes&) = delete;
    RestartAttributes& operator=(const RestartAttributes&) = delete;

    PNDIS_RESTART_ATTRIBUTES First() { return Head; }
    NDIS_RESTART_GENERAL_ATTRIBUTES& General();
    PNDIS_RESTART_ATTRIBUTES Second() { return Tail; }

    // Every byte of both entries as they stand now (headers and data).
    std::vector<std::uint8_t> FirstEntryBytes() const;
    std::vector<std::uint8_t> SecondEntryBytes() const;

private:
    std::unique_ptr<std::byte[]> HeadStorage;
    std::unique_ptr<std::byte[]> TailStorage;
    PNDIS_RESTART_ATTRIBUTES Head;
    PNDIS_RESTART_ATTRIBUTES Tail;
};

// The OIDs under which the entries are announced.
constexpr NDIS_OID OID_GEN_MINIPORT_RESTART_ATTRIBUTES = 0x0001021D;
constexpr NDIS_OID OID_GEN_RECEIVE_SCALE_CAPABILITIES = 0x00010203;

}  // namespace kestrel::machine
