/*
 * Passes the arguments after the program name to lyrplot::Main, returning its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/lyrplot/LyrPlot.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return lyr::lyrplot::Main(args, std::cout, std::cerr);
}
