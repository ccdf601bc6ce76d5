// Driver host of the LYRD03 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqC/ModelC.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqC::Model()).Run(argc, argv); }
