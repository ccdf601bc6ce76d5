/*
 * Passes the arguments after the program name to lyrcalc's Main.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/lyrcalc/LyrCalc.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return lyr::lyrcalc::Main(args, std::cout, std::cerr);
}
