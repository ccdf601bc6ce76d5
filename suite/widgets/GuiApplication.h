#pragma once
// The widgets application of a program that shows a window, in the form appcore's
// MakeApplication takes it (appcore itself stays free of widgets).

#include <QApplication>

#include <memory>

namespace lyr::suite::widgets {

inline std::unique_ptr<QCoreApplication> MakeGuiApplication(int& argc, char** argv) {
    return std::make_unique<QApplication>(argc, argv);
}

}  // namespace lyr::suite::widgets
