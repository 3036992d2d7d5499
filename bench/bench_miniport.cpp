#include "bench/bench_miniport.h"

#include <cstdio>
#include <cstdlib>

namespace kestrel::bench {
namespace {

// Per thread, so that two receive threads never share the line.
thread_local std::uint64_t Returned = 0;
thread_local std::uint64_t Indicated = 0;

}  // namespace

std::uint64_t BenchMiniport::ReturnedByThisThread() { return Returned; }
std::uint64_t BenchMiniport::IndicatedByThisThread() { return Indicated; }

emu::NdisHost& BenchMiniport::Forward(const char* Call) {
    if (Next == nullptr) {
        std::fprintf(stderr, "benchmark miniport: unexpected %s\n", Call);
        std::abort();
    }
    return *Next;
}

// The filter hands lists back and up in runs: each list of the chain counts.
void BenchMiniport::ReturnNetBufferLists(NDIS_HANDLE, PNET_BUFFER_LIST Lists, ULONG) {
    for (PNET_BUFFER_LIST List = Lists; List != nullptr; List = List->Next) ++Returned;
}

// Nobody above: the lists are the miniport's again at once.
void BenchMiniport::IndicateReceiveNetBufferLists(NDIS_HANDLE, PNET_BUFFER_LIST Lists, NDIS_PORT_NUMBER, ULONG, ULONG) {
    for (PNET_BUFFER_LIST List = Lists; List != nullptr; List = List->Next) ++Indicated;
}

NDIS_STATUS BenchMiniport::RegisterFilterDriver(PDRIVER_OBJECT DriverObject, NDIS_HANDLE DriverContext,
                                                const NDIS_FILTER_DRIVER_CHARACTERISTICS& Characteristics,
                                                NDIS_HANDLE* FilterDriverHandle) {
    return Forward("filter registration")
        .RegisterFilterDriver(DriverObject, DriverContext, Characteristics, FilterDriverHandle);
}

void BenchMiniport::DeregisterFilterDriver(NDIS_HANDLE FilterDriverHandle) {
    Forward("filter deregistration").DeregisterFilterDriver(FilterDriverHandle);
}

NDIS_STATUS BenchMiniport::SetFilterAttributes(NDIS_HANDLE FilterHandle, NDIS_HANDLE ModuleContext,
                                               const NDIS_FILTER_ATTRIBUTES& Attributes) {
    return Forward("module attributes").SetFilterAttributes(FilterHandle, ModuleContext, Attributes);
}

void BenchMiniport::SendNetBufferLists(NDIS_HANDLE FilterHandle, PNET_BUFFER_LIST Lists, NDIS_PORT_NUMBER Port,
                                       ULONG SendFlags) {
    Forward("send").SendNetBufferLists(FilterHandle, Lists, Port, SendFlags);
}

void BenchMiniport::SendNetBufferListsComplete(NDIS_HANDLE FilterHandle, PNET_BUFFER_LIST Lists, ULONG Flags) {
    Forward("send completion").SendNetBufferListsComplete(FilterHandle, Lists, Flags);
}

void BenchMiniport::CancelSendNetBufferLists(NDIS_HANDLE FilterHandle, PVOID CancelId) {
    Forward("send cancellation").CancelSendNetBufferLists(FilterHandle, CancelId);
}

void BenchMiniport::IndicateStatus(NDIS_HANDLE FilterHandle, PNDIS_STATUS_INDICATION Indication) {
    Forward("status indication").IndicateStatus(FilterHandle, Indication);
}

void BenchMiniport::DevicePnPEventNotify(NDIS_HANDLE FilterHandle, PNET_DEVICE_PNP_EVENT Event) {
    Forward("device PnP event").DevicePnPEventNotify(FilterHandle, Event);
}

NDIS_STATUS BenchMiniport::NetPnPEvent(NDIS_HANDLE FilterHandle, PNET_PNP_EVENT_NOTIFICATION Event) {
    return Forward("network PnP event").NetPnPEvent(FilterHandle, Event);
}

NDIS_STATUS BenchMiniport::OidRequest(NDIS_HANDLE FilterHandle, PNDIS_OID_REQUEST Clone) {
    return Forward("OID request").OidRequest(FilterHandle, Clone);
}

void BenchMiniport::OidRequestComplete(NDIS_HANDLE FilterHandle, PNDIS_OID_REQUEST Request, NDIS_STATUS Status) {
    Forward("OID completion").OidRequestComplete(FilterHandle, Request, Status);
}

void BenchMiniport::CancelOidRequest(NDIS_HANDLE FilterHandle, PVOID RequestId) {
    Forward("OID cancellation").CancelOidRequest(FilterHandle, RequestId);
}

}  // namespace kestrel::bench
