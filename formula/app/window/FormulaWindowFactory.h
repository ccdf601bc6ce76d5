#pragma once
// The program's way to its window: the main window over the core, shown, with the suite's
// folder lookup of its own. The window starts processing 100 ms after it is created unless the
// program has started it already; either order gives the same window.

#include <QWidget>
#include <memory>

namespace lyr::formula::app {

class FormulaCore;

std::unique_ptr<QWidget> CreateFormulaWindow(FormulaCore& core);

}  // namespace lyr::formula::app
