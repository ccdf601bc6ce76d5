// Driver host of the LYRD01 modules.
#include "drivers/common/DriverHost.h"
#include "drivers/usbdaqA/ModelA.h"

int main(int argc, char** argv) { return dsp::RunDriverHost(usbdaqA::Model(), argc, argv); }
