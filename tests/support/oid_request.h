// An OID request as a protocol above the filter would issue it: zeroed, with
// the header, type, port and id set; the caller fills the DATA member.
#pragma once

#include "platform/ndis.h"

namespace kestrel::test {

NDIS_OID_REQUEST MakeOidRequest(NDIS_REQUEST_TYPE Type, PVOID RequestId, NDIS_PORT_NUMBER Port = 0);

}  // namespace kestrel::test
