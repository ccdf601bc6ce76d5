// sinhro2Osprey: carries the channel settings of the configuration folder into the Osprey
// recorders, then ends. Messages go to the standard output.

#include <iostream>
#include <string>

#include "platform/ladc/Ladc.h"
#include "platform/text/TextUtf.h"
#include "recsync/common/CommandLine.h"
#include "recsync/sinhro2Osprey/Sinhro2Osprey.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/OpenServer.h"

int main(int argc, char** argv) {
    using namespace lyr;
    // The exit status tells the cases apart: help and version end with 0, a bad argument with 2 on
    // the error stream, a later failure with 1.
    const recsync::CommandLine line = recsync::ParseCommandLine(argc, argv);
    if (line.action == recsync::CommandLine::Action::Help) {
        std::cout << recsync::Usage("sinhro2Osprey");
        return 0;
    }
    if (line.action == recsync::CommandLine::Action::Version) {
        std::cout << "sinhro2Osprey 0.1\n";
        return 0;
    }
    if (line.action == recsync::CommandLine::Action::Error) {
        std::cerr << "sinhro2Osprey: " << line.error << "\n" << recsync::Usage("sinhro2Osprey");
        return 2;
    }

    suite::CLyrpathctrl1 paths;
    // Asks `paths` anew on each call instead of keeping a copy of the folder. The lambda holds a
    // reference, so `paths` has to outlive the transfer.
    auto configFolder = [&paths] { return Utf16ToUtf8(paths.GetPath(u"DirConfig")); };
    std::string error;
    // Has to come before the transfer, which reaches the devices through this library.
    if (!ladc::Configure(configFolder(), &error)) {
        std::cout << "sinhro2Osprey: " << error << "\n";
        return 1;
    }
    auto connection = suite::OpenServer(line.server, &error);
    if (!connection) {
        std::cout << "sinhro2Osprey: " << error << "\n";
        return 1;
    }
    // `connection` owns the control used here and must stay alive until the call returns.
    const int result = recsync::RunSinhro2Osprey(connection->control, configFolder, std::cout);
    std::cout.flush();
    return result;
}
