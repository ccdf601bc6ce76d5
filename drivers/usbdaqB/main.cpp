// Driver host of the LYRD02 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqB/ModelB.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqB::Model()).Run(argc, argv); }
