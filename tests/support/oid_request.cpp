#include "tests/support/oid_request.h"

#include <cstring>

namespace kestrel::test {

NDIS_OID_REQUEST MakeOidRequest(NDIS_REQUEST_TYPE Type, PVOID RequestId, NDIS_PORT_NUMBER Port) {
    NDIS_OID_REQUEST Request;
    std::memset(&Request, 0, sizeof(Request));
    Request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    Request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    Request.Header.Size = sizeof(NDIS_OID_REQUEST);
    Request.RequestType = Type;
    Request.PortNumber = Port;
    Request.RequestId = RequestId;
    return Request;
}

}  // namespace kestrel::test
