#pragma once
// The filter program's window over its core: the count box with its label, the filter table
// (CListChannels) with its in-place editors and level bars, the level refresh every 1000 ms,
// hosted mode's hidden start and the help. Everything the window changes goes through the
// core's edits; the window only draws what the core's rows say.

#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "sigfilter/app/core/FilterCore.h"
#include "suite/Lyrpathctrl1.h"

class QComboBox;

namespace lyr::suite {
class CHorscalectrl1;
}

namespace lyr::sigfilter {

// The number box's rule: a text that reads as a number (as it is, with "." as ",", or with ","
// as ".") stays; otherwise its last character is dropped; an empty text becomes "0".
QString FilterNumberText(const QString& text);

// The table: one row per filter, 16 columns.
class CListChannels : public QTableWidget {
    Q_OBJECT

public:
    static constexpr int kColumns = 16;
    CListChannels(app::FilterCore& core, QWidget* parent);
    ~CListChannels() override;

    // Rebuilds the rows to the core's count; redraws one row or all.
    void Rebuild();
    void DrawRow(int row);
    void DrawAll();
    void RefreshLevels();
    // Commits the open editor, if any.
    void CommitEditor();

    // The editors, for tests: shown over the cell being edited, hidden otherwise.
    QLineEdit* textBox() const { return m_textBox; }
    QLineEdit* numberBox() const { return m_numberBox; }
    QComboBox* dropDown() const { return m_dropDown; }
    // A click on a cell, as the mouse gives it.
    void ClickCell(int row, int column);

private:
    void OpenEditor(QWidget* editor, int row, int column);
    void HideEditor();
    void PlaceLevelBars();

    app::FilterCore& m_core;
    QLineEdit* m_textBox;
    QLineEdit* m_numberBox;
    QComboBox* m_dropDown;
    int m_editRow = -1, m_editColumn = -1;
    bool m_committing = false;
};

// CQuillonDlg: the dialog.
class CQuillonDlg : public QWidget {
    Q_OBJECT

public:
    // `close` ends the program (the core's close and the event loop's end).
    CQuillonDlg(app::FilterCore& core, suite::CLyrpathctrl1& paths, std::function<void()> close);
    // The editors lose their focus while the widgets go: their signals are cut first, and the
    // core's hooks, so that nothing calls into a window being destroyed.
    ~CQuillonDlg() override;

    // Start-up: the core's start, then the window shown (hidden in hosted mode until its third
    // show) and the rows drawn after 500 ms.
    void Start(const app::CoreOptions& options);

    CListChannels* table() const { return m_table; }
    QLineEdit* countBox() const { return m_count; }
    void ApplyCountBox();
    // The help file, named after the program, in the help folder; the message shown on failure
    // (empty on success).
    QString OpenHelp();

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    app::FilterCore& m_core;
    suite::CLyrpathctrl1& m_paths;
    std::function<void()> m_close;
    QLabel* m_label;
    QLineEdit* m_count;
    CListChannels* m_table;
    QTimer m_levels, m_timers;
    int m_showRequests = 0;  // hosted mode: shows before the third are held back
};

}  // namespace lyr::sigfilter
