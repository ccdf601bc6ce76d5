// Driver host of the LYRD05 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqG/ModelG.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqG::Model()).Run(argc, argv); }
