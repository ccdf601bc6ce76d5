// Driver host of the LYRD07 and LYRD08 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqE/ModelE.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqE::Model()).Run(argc, argv); }
