// sinhroFromOsprey: reads the Osprey recorders' sensor records into their device tables and
// rebuilds the channel table of the configuration folder, then ends. Messages go to the
// standard output. The server choice is accepted for the suite's sake; the data server is
// never used.

#include <iostream>
#include <string>

#include "platform/ladc/Ladc.h"
#include "platform/text/TextUtf.h"
#include "recsync/common/CommandLine.h"
#include "recsync/sinhroFromOsprey/SinhroFromOsprey.h"
#include "suite/Lyrpathctrl1.h"

int main(int argc, char** argv) {
    using namespace lyr;
    const recsync::CommandLine line = recsync::ParseCommandLine(argc, argv);
    if (line.action == recsync::CommandLine::Action::Help) {
        std::cout << recsync::Usage("sinhroFromOsprey");
        return 0;
    }
    if (line.action == recsync::CommandLine::Action::Version) {
        std::cout << "sinhroFromOsprey 0.1\n";
        return 0;
    }
    if (line.action == recsync::CommandLine::Action::Error) {
        std::cerr << "sinhroFromOsprey: " << line.error << "\n" << recsync::Usage("sinhroFromOsprey");
        return 2;
    }

    suite::CLyrpathctrl1 paths;
    const std::string folder = Utf16ToUtf8(paths.GetPath(u"DirConfig"));
    std::string error;
    if (!ladc::Configure(folder, &error)) {
        std::cout << "sinhroFromOsprey: " << error << "\n";
        return 1;
    }
    const int result = recsync::RunSinhroFromOsprey(folder, std::cout);
    std::cout.flush();
    return result;
}
