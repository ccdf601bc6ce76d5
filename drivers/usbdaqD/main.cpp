// Driver host of the Q07U2 and Q08U2 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqD/ModelD.h"

int main(int argc, char** argv) { return lyr::usbdaq::DriverHost(lyr::usbdaqD::Model()).Run(argc, argv); }
