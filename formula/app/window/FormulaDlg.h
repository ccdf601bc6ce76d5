#pragma once
// The formula program's window over its core: the count of channels in use, the channel list
// with a level bar per row, and the editor view of one slot with its five fields, the formula's
// colours and insertion menu, and the syntax report.
//
// The window only reads the core's state and calls its operations, on the main thread. It
// starts processing 100 ms after it is constructed (or at StartProcessing), closes the core
// when it is closed, and closes itself when the core closes. The user cannot resize it: its
// size follows the number of channels in use (width 492, height from the list's rows, 200 to
// 800 pixels, the window frame included).

#include <QDialog>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "formula/app/core/FormulaConfig.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace lyr::suite {
class CHorscalectrl1;
class CLyrpathctrl1;
}  // namespace lyr::suite

namespace lyr::formula::app {
class FormulaCore;
}

namespace lyr::formula {

class CListChannels;
class CMyRichEdit;
class CSlotPlot;

class CLFormulaDlg : public QDialog {
    Q_OBJECT

public:
    enum class View { List, Editor };

    static constexpr int kWidth = 492;
    static constexpr int kMinHeight = 200;
    static constexpr int kMaxHeight = 800;
    static constexpr int kStartDelayMs = 100;
    static constexpr int kPollMs = 20;

    // `paths` (may be null: no folders) outlives the window.
    CLFormulaDlg(app::FormulaCore& core, suite::CLyrpathctrl1* paths, QWidget* parent = nullptr);
    ~CLFormulaDlg() override;

    // The folder lookup the window owns (help, formula files) in place of the one given.
    void UsePaths(std::unique_ptr<suite::CLyrpathctrl1> paths);

    // Runs the start of processing now instead of after the start delay; false when the
    // server delivers no data (the window then closes).
    bool StartProcessing();
    bool IsProcessing() const { return m_processing; }

    View CurrentView() const { return m_view; }
    int EditedSlot() const { return m_editedSlot; }

    // The count field's rule (Enter, a click in the window, a resize, at start): a decimal
    // integer clamped to 1..50 is written back with "%d", anything else becomes "1"; then the
    // number is applied.
    void ApplyCountField();
    // Double click on a row: the editor view of that slot.
    void OpenEditor(int slot);
    void Apply();
    void Cancel();
    void OpenHelp();
    // One pass of the editor polling (every 20 ms in the editor view).
    void PollEditor();
    // The level display (every 100 ms).
    void ShowLevels();

    // The dialog's own end (Escape, a host asking it to end) closes the program as its frame does.
    void reject() override;

    // Messages for the user go through this (a message box unless replaced, e.g. by tests).
    void SetMessageHandler(std::function<void(const QString&)> handler) { m_showMessage = std::move(handler); }

    // The parts, for tests and screenshots.
    QLineEdit* CountField() const { return m_countField; }
    CListChannels* List() const { return m_list; }
    CMyRichEdit* NameField() const { return m_fields[kName]; }
    CMyRichEdit* FormulaField() const { return m_fields[kFormula]; }
    CMyRichEdit* UnitsField() const { return m_fields[kUnits]; }
    CMyRichEdit* MaxLevelField() const { return m_fields[kMaxLevel]; }
    CMyRichEdit* ReferenceField() const { return m_fields[kReference]; }
    CMyRichEdit* Report() const { return m_report; }
    suite::CHorscalectrl1* EditorBar() const { return m_editorBar; }
    QPushButton* ApplyButton() const { return m_apply; }
    QPushButton* CancelButton() const { return m_cancel; }
    // The editor view's plot toggle and the plot window it and a level bar's double click show.
    QPushButton* PlotButton() const { return m_plotButton; }
    CSlotPlot* Plot() const { return m_plot; }
    // A double click on row `row`'s level bar: the plot of that slot.
    void OpenPlot(int row);
    // Window height for n channels by the size rule.
    int HeightFor(int n) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum Field { kName, kFormula, kUnits, kMaxLevel, kReference, kFieldCount };

    void CreateControls();
    void LayoutControls();
    void RefillList();
    void ResizeForCount(int n);
    void ShowEditorControls(bool editor);
    void WriteReport();
    void ShowMessage(const QString& text);
    void ShowPlotBeside(int slot);
    // The open plot shows its slot anew after the slot's channels changed (`slot`, or any
    // slot for -1); a slot no longer in use closes it.
    void FollowPlot(int slot);
    void OnChannelsApplied(int n, bool setChanged);
    void OnFormulaChecked(int slot, bool accepted);
    void OnListChanged();

    app::FormulaCore& m_core;
    suite::CLyrpathctrl1* m_paths;
    std::unique_ptr<suite::CLyrpathctrl1> m_ownedPaths;
    std::function<void(const QString&)> m_showMessage;

    QLabel* m_countLabel = nullptr;
    QLineEdit* m_countField = nullptr;
    QPushButton* m_macros = nullptr;
    QPushButton* m_help = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_plotButton = nullptr;
    CSlotPlot* m_plot = nullptr;
    CListChannels* m_list = nullptr;
    std::array<CMyRichEdit*, kFieldCount> m_fields{};
    std::array<CMyRichEdit*, kFieldCount> m_labels{};
    CMyRichEdit* m_levelLabel = nullptr;
    suite::CHorscalectrl1* m_editorBar = nullptr;
    CMyRichEdit* m_report = nullptr;
    QTimer* m_startTimer = nullptr;
    QTimer* m_pollTimer = nullptr;

    View m_view = View::List;
    int m_editedSlot = -1;
    app::SlotTexts m_backup;
    bool m_processing = false;
    bool m_applyingCount = false;
};

}  // namespace lyr::formula
