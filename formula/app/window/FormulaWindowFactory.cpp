/*
 * Builds the main window over the given core, gives it its own path lookup, shows it and passes
 * ownership to the caller.
 */
#include "formula/app/window/FormulaWindowFactory.h"

#include "formula/app/window/FormulaDlg.h"
#include "suite/Lyrpathctrl1.h"

namespace lyr::formula::app {

std::unique_ptr<QWidget> CreateFormulaWindow(FormulaCore& core) {
    auto window = std::make_unique<CLFormulaDlg>(core, nullptr);
    window->UsePaths(std::make_unique<suite::CLyrpathctrl1>());
    window->show();
    return window;
}

}  // namespace lyr::formula::app
