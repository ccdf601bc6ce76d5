#pragma once
// A live plot of one formula slot: its output channel and the server channels its formula
// reads, in a window of its own beside the main window. The samples are copied out of the
// server on the plot's timer while the window is shown; a hidden plot reads nothing.

#include <QWidget>
#include <memory>

namespace lyr::suite {
class CPlotFeed;
class CPlotPanel;
}  // namespace lyr::suite

namespace lyr::formula::app {
class FormulaCore;
}

namespace lyr::formula {

class CSlotPlot : public QWidget {
    Q_OBJECT

public:
    explicit CSlotPlot(app::FormulaCore& core, QWidget* parent = nullptr);
    ~CSlotPlot() override;

    // Shows `slot`: its output first, then the channels its formula reads, in table order.
    void ShowSlot(int slot);
    int Slot() const { return m_slot; }
    suite::CPlotPanel* Panel() const { return m_panel; }
    suite::CPlotFeed* Feed() const { return m_feed.get(); }

private:
    app::FormulaCore& m_core;
    suite::CPlotPanel* m_panel;
    std::unique_ptr<suite::CPlotFeed> m_feed;
    int m_slot = -1;
};

}  // namespace lyr::formula
