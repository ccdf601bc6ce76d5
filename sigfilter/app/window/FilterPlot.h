#pragma once
// The plot under the filter table: the selected filter's input channel and its output channel,
// each in a lane of its own with its own units, or their spectra over one another, so that
// what the stages do is seen at once. Samples are copied out of the server on the plot's timer
// while the plot is shown (the processing thread never waits for it); a hidden plot reads
// nothing.

#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace lyr::suite {
class CPlotFeed;
class CPlotPanel;
}  // namespace lyr::suite

namespace lyr::sigfilter {

namespace app {
class FilterCore;
}

class CFilterPlot : public QWidget {
    Q_OBJECT

public:
    // How often a shown plot checks its row's channels against its traces.
    static constexpr int kFollowMs = 250;

    explicit CFilterPlot(app::FilterCore& core, QWidget* parent = nullptr);
    ~CFilterPlot() override;

    // Shows filter `row` (0-based); -1 or a row beyond the count shows none.
    void ShowRow(int row);
    int Row() const { return m_row; }
    // Makes the traces anew when the row's channels, names or units differ from what they
    // show: another input, the output made by a setup, a mode with other units, a new name.
    void Follow();

    // Server channels shown; -1 when none (the output exists only after the filter's setup).
    int InputChannel() const { return m_shown.input; }
    int OutputChannel() const { return m_shown.output; }
    QLabel* Title() const { return m_title; }
    suite::CPlotPanel* Panel() const { return m_panel; }
    suite::CPlotFeed* Feed() const { return m_feed.get(); }

private:
    struct Channels {
        int input = -1, output = -1;
        QString inputName, inputUnits, outputName, outputUnits;
        bool operator==(const Channels&) const = default;
    };
    Channels Current() const;
    void SetRunning(bool running);

    app::FilterCore& m_core;
    QLabel* m_title;
    suite::CPlotPanel* m_panel;
    std::unique_ptr<suite::CPlotFeed> m_feed;
    QTimer m_follow;
    int m_row = -1;
    Channels m_shown;
};

}  // namespace lyr::sigfilter
