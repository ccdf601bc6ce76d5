/*
 * Shows the slots as table rows and lays a separate bar widget over the level cell of those in
 * view. The bars are created once and reused: refilling replaces only the table items, then shows,
 * hides and places the bars to suit the new row count. Since the table does not manage the bars,
 * resizing, scrolling and column changes lead to RepositionBars too. Row colours are decided while
 * painting, through the callback given at construction.
 */
#include "formula/app/window/ListChannels.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "formula/app/window/MyRichEdit.h"
#include "formula/app/window/WindowStrings.h"

namespace lyr::formula {
namespace {

const QColor kOddRowBackground(248, 248, 248);
const QColor kEvenRowBackground(255, 255, 255);
const QColor kFaultyText(255, 0, 0);
const QColor kNormalText(0, 0, 0);

// Draws the rows' backgrounds and text colours from the row number and the slot's error flag.
class RowDelegate : public QStyledItemDelegate {
public:
    // The callback is kept and asked again at painting time, so a changed error flag shows at the
    // next repaint without a refill.
    RowDelegate(std::function<bool(int)> isFaulty, QObject* parent)
        : QStyledItemDelegate(parent), m_isFaulty(std::move(isFaulty)) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // The base class fills the option from the model first; run later, it could overwrite the
        // colours set below.
        QStyledItemDelegate::initStyleOption(option, index);
        // Rows count from 0, so the first row is white and the second grey.
        option->backgroundBrush = (index.row() % 2 == 1) ? kOddRowBackground : kEvenRowBackground;
        option->palette.setColor(QPalette::Text, m_isFaulty(index.row()) ? kFaultyText : kNormalText);
    }

private:
    std::function<bool(int)> m_isFaulty;
};

}  // namespace

CListChannels::CListChannels(std::function<bool(int)> isFaulty, QWidget* parent) : QTableWidget(parent) {
    setObjectName(QStringLiteral("list2001"));
    setColumnCount(3);
    setHorizontalHeaderLabels({ToQString(kStrSlotColumn), ToQString(kStrLevelColumn), ToQString(kStrFormulaColumn)});
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    setColumnWidth(0, 100);
    setColumnWidth(1, 65);
    setColumnWidth(2, 310);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setGridStyle(Qt::SolidLine);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setItemDelegate(new RowDelegate(std::move(isFaulty), this));

    // A bar exists for each possible row from the start, hidden until a row needs it, so bar
    // pointers stay valid across refills. The row is captured by value because the loop variable
    // is gone when the signal fires.
    for (int row = 0; row < kMaxRows; ++row) {
        auto* bar = new suite::CHorscalectrl1(viewport());
        bar->setObjectName(QStringLiteral("bar%1").arg(3000 + row));
        bar->hide();
        connect(bar, &suite::CHorscalectrl1::doubleClicked, this, [this, row] { emit barDoubleClicked(row); });
        m_bars[static_cast<std::size_t>(row)] = bar;
    }
    // The level cell moves when column 0 changes width and stretches when its own column does; the
    // formula column lies to its right and affects neither.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
        if (column == 0 || column == kLevelColumn) {
            RepositionBars();
        }
    });
}

int CListChannels::RowHeight() const { return verticalHeader()->defaultSectionSize(); }

// Entries beyond kMaxRows are dropped, so no row lacks a bar: 60 entries give 50 rows.
void CListChannels::Refill(const std::vector<std::pair<QString, QString>>& rows) {
    // Going through zero rows deletes the old items along with their tooltips.
    setRowCount(0);
    setRowCount(static_cast<int>(std::min<std::size_t>(rows.size(), kMaxRows)));
    for (int row = 0; row < rowCount(); ++row) {
        const auto& [name, formula] = rows[static_cast<std::size_t>(row)];
        auto* nameItem = new QTableWidgetItem(name);
        nameItem->setToolTip(name);
        setItem(row, 0, nameItem);
        setItem(row, kLevelColumn, new QTableWidgetItem());
        auto* formulaItem = new QTableWidgetItem(formula);
        formulaItem->setToolTip(formula);
        setItem(row, 2, formulaItem);
    }
    // The row count may have changed, so bars of vanished rows must be hidden and those of new
    // rows placed.
    RepositionBars();
    viewport()->update();
}

void CListChannels::RepositionBars() {
    const QRect visible = viewport()->rect();
    for (int row = 0; row < kMaxRows; ++row) {
        suite::CHorscalectrl1* bar = m_bars[static_cast<std::size_t>(row)];
        if (row >= rowCount()) {
            bar->hide();
            continue;
        }
        // The rectangle is in viewport coordinates, which the bars share as children of the
        // viewport.
        const QRect cell = visualRect(model()->index(row, kLevelColumn));
        if (cell.isEmpty() || cell.bottom() < visible.top() || cell.top() > visible.bottom()) {
            bar->hide();
            continue;
        }
        // A cell with top 40 and height 20 gets a bar with top 39 and height 22, one pixel over at
        // both edges.
        bar->setGeometry(cell.left(), cell.top() - 1, cell.width(), cell.height() + 2);
        bar->show();
    }
}

void CListChannels::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    RepositionBars();
}

void CListChannels::scrollContentsBy(int dx, int dy) {
    // The base class scrolls first, so the cell rectangles read afterwards are the new ones.
    QTableWidget::scrollContentsBy(dx, dy);
    RepositionBars();
    viewport()->update();
}

}  // namespace lyr::formula
