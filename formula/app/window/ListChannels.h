#pragma once
// The channel list of the main window: one row per formula slot in use with its name, a level
// bar and its formula. Odd rows have a light grey background, rows of faulty slots red text.
// The row bars are children of the list's viewport laid over each row's level cell (one pixel
// above and below it); they follow scrolling and column widths and are hidden for rows out of
// view.

#include <QTableWidget>
#include <array>
#include <functional>

#include "suite/widgets/Horscalectrl1.h"

namespace lyr::formula {

class CListChannels : public QTableWidget {
    Q_OBJECT

public:
    static constexpr int kMaxRows = 50;
    static constexpr int kLevelColumn = 1;

    // `isFaulty(row)` tells the row's slot's error flag when the row is drawn.
    explicit CListChannels(std::function<bool(int)> isFaulty, QWidget* parent = nullptr);

    // Deletes all rows and inserts one per entry: name in column 0, formula in column 2.
    void Refill(const std::vector<std::pair<QString, QString>>& rows);
    suite::CHorscalectrl1* RowBar(int row) const { return m_bars[static_cast<std::size_t>(row)]; }
    void RepositionBars();
    int RowHeight() const;

signals:
    void barDoubleClicked(int row);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    std::array<suite::CHorscalectrl1*, kMaxRows> m_bars{};
};

}  // namespace lyr::formula
