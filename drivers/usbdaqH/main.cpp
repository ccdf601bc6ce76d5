// Driver host of the LYRD06 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqH/ModelH.h"

int main(int argc, char** argv) { return lyr::usbdaq::RunDriverHost(lyr::usbdaqH::Model(), argc, argv); }
