// Driver host of the LYRD04 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqF/ModelF.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqF::Model()).Run(argc, argv); }
