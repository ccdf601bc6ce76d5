#include "sigfilter/app/window/FilterPlot.h"

#include <QVBoxLayout>
#include <algorithm>

#include "sigfilter/app/core/FilterCore.h"
#include "suite/widgets/PlotFeed.h"
#include "suite/widgets/PlotView.h"

namespace lyr::sigfilter {
namespace {

const QColor kInputColour(30, 80, 200);
const QColor kOutputColour(200, 30, 30);

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

}  // namespace

CFilterPlot::CFilterPlot(app::FilterCore& core, QWidget* parent)
    : QWidget(parent), m_core(core), m_title(new QLabel(this)), m_panel(new suite::CPlotPanel(this)) {
    setObjectName("filterPlot");
    m_title->setObjectName("plotTitle");
    m_title->setTextFormat(Qt::PlainText);
    m_feed = std::make_unique<suite::CPlotFeed>(core.Server(), *m_panel->View());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    layout->addWidget(m_title);
    layout->addWidget(m_panel, 1);
    m_follow.setInterval(kFollowMs);
    connect(&m_follow, &QTimer::timeout, this, &CFilterPlot::Follow);
    connect(m_panel, &suite::CPlotPanel::visibilityChanged, this, &CFilterPlot::SetRunning);
    ShowRow(-1);
}

CFilterPlot::~CFilterPlot() {
    // The panel hides while the widgets go; the feed must not hear of it any more.
    disconnect(m_panel, nullptr, this, nullptr);
}

void CFilterPlot::SetRunning(bool running) {
    if (running) {
        m_follow.start();
        Follow();
    } else {
        m_follow.stop();
    }
    m_feed->SetRunning(running);
}

CFilterPlot::Channels CFilterPlot::Current() const {
    Channels c;
    const int channels = m_core.Server().GetChannelCount();
    if (m_row < 0 || m_row >= m_core.Count() || channels <= 0) return c;
    // The core keeps the row's input clamped to the server's channels; clamped here too, so
    // that a channel gone since cannot be asked for.
    c.input = std::clamp(int(m_core.Image().input[m_row]), 0, channels - 1);
    const int output = m_core.OutputIndex(m_row);
    c.output = output >= 0 && output < channels ? output : -1;
    suite::CSrvctrl1& server = m_core.Server();
    c.inputName = Q(server.GetChannelName(c.input));
    c.inputUnits = Q(server.GetChannelUnits(c.input));
    if (c.output >= 0) {
        c.outputName = Q(server.GetChannelName(c.output));
        c.outputUnits = Q(server.GetChannelUnits(c.output));
    }
    return c;
}

void CFilterPlot::ShowRow(int row) {
    m_row = row;
    m_shown = Channels{};
    m_feed->ClearChannels();
    m_title->setText(QStringLiteral("Выберите фильтр в таблице"));
    // A hidden plot asks the server nothing; its show follows the row.
    if (m_follow.isActive()) Follow();
}

void CFilterPlot::Follow() {
    if (!m_follow.isActive()) return;  // hidden: nothing asked, nothing read
    const Channels now = Current();
    if (now == m_shown) return;
    m_shown = now;
    m_feed->ClearChannels();
    if (now.input < 0) {
        m_title->setText(QStringLiteral("Выберите фильтр в таблице"));
        return;
    }
    // Input first, in the upper lane; the output under it.
    m_feed->AddChannel(now.input, kInputColour);
    QString title = QStringLiteral("Фильтр %1:  вход «%2»").arg(m_row + 1).arg(now.inputName);
    if (now.output >= 0) {
        m_feed->AddChannel(now.output, kOutputColour);
        title += QStringLiteral("  →  выход «%1»").arg(now.outputName);
    } else {
        title += QStringLiteral("  →  выход появится после настройки фильтра");
    }
    m_title->setText(title);
    if (m_feed->Running()) m_feed->Poll();
}

}  // namespace lyr::sigfilter
