// Driver host of the Q07U2 and Q08U2 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqI/ModelI.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqI::Model()).Run(argc, argv); }
