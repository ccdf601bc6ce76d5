// Driver host of the LYRD06 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqH/ModelH.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqH::Model()).Run(argc, argv); }
