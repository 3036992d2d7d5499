// The driver-wide globals; each is NULL until DriverEntry and the
// registrations set it.
#include "driver/driver.h"

PDRIVER_OBJECT SavedDriverObject = NULL;
NDIS_HANDLE FilterDriverHandle = NULL;
PDEVICE_OBJECT ControlDevice = NULL;
NDIS_HANDLE ControlDeviceHandle = NULL;
