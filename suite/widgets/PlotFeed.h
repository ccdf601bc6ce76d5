#pragma once
// Copies channels out of the data server into a plot on the plot's own timer (20 times a
// second at most): the workers and processing threads never wait for drawing, and a stopped
// feed (its plot hidden) reads nothing.

#include <QObject>
#include <QTimer>
#include <vector>

namespace lyr::suite {

class CPlotView;
class CSrvctrl1;

class CPlotFeed : public QObject {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 50;

    CPlotFeed(CSrvctrl1& server, CPlotView& view, QObject* parent = nullptr);

    // Adds a trace of server channel `channel` (name, units and rate from the server).
    int AddChannel(int32_t channel, const QColor& colour);
    void ClearChannels();
    void SetRunning(bool running);
    bool Running() const { return m_timer.isActive(); }
    // One read of every channel up to its data time (the timer's work).
    void Poll();

private:
    struct Source {
        int32_t channel;
        int trace;
        double rate;
        double next;  // server time of the next sample to read; < 0 before the first read
    };

    CSrvctrl1& m_server;
    CPlotView& m_view;
    QTimer m_timer;
    std::vector<Source> m_sources;
    std::vector<float> m_buffer;
};

}  // namespace lyr::suite
