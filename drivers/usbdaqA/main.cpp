// Driver host of the LYRD01 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqA/ModelA.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqA::Model()).Run(argc, argv); }
