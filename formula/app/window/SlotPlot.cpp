#include "formula/app/window/SlotPlot.h"

#include <QVBoxLayout>

#include "formula/app/core/FormulaCore.h"
#include "formula/app/window/MyRichEdit.h"
#include "formula/app/window/WindowStrings.h"
#include "suite/widgets/PlotFeed.h"
#include "suite/widgets/PlotView.h"

namespace lyr::formula {
namespace {

// Output first in a strong colour, the inputs after it in quieter ones.
const QColor kTraceColours[] = {{200, 30, 30}, {30, 80, 200}, {20, 140, 60}, {150, 90, 20}, {120, 40, 160}};

}  // namespace

CSlotPlot::CSlotPlot(app::FormulaCore& core, QWidget* parent)
    : QWidget(parent, Qt::Tool), m_core(core), m_panel(new suite::CPlotPanel(this)) {
    m_feed = std::make_unique<suite::CPlotFeed>(core.Server(), *m_panel->View());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_panel);
    resize(560, 300);
    connect(m_panel, &suite::CPlotPanel::visibilityChanged, m_feed.get(), &suite::CPlotFeed::SetRunning);
}

CSlotPlot::~CSlotPlot() {
    // Closing the window on destruction hides the panel; nobody may hear of it any more (the
    // feed goes before the widget does).
    disconnect(m_panel, nullptr, nullptr, nullptr);
}

void CSlotPlot::ShowSlot(int slot) {
    m_slot = slot;
    m_feed->ClearChannels();
    const app::CFormulaChannel& channel = m_core.Channel(slot);
    setWindowTitle(ToQString(kStrCaption) + QStringLiteral(": ") + ToQString(channel.name));
    std::size_t colour = 0;
    const auto next = [&colour] { return kTraceColours[colour++ % std::size(kTraceColours)]; };
    if (channel.outputChannel > 0) {
        m_feed->AddChannel(channel.outputChannel, next());
    }
    const CFormulaDictionary& dictionary = m_core.Dictionary(slot);
    for (int i = 0; i < dictionary.channelCount; ++i) {
        const ChannelEntry& entry = dictionary.channels[static_cast<std::size_t>(i)];
        if (entry.used) {
            m_feed->AddChannel(entry.serverIndex, next());
        }
    }
    if (isVisible()) {
        m_feed->Poll();
    }
}

}  // namespace lyr::formula
