#pragma once
// The text control of the editor view: every field and label of that view is one. On the
// formula field it carries the insertion menu (operators, functions, constants and the slot's
// channels), the clipboard and selection commands and the formula file commands.
//
// Colours are overlays (a syntax highlighter), not part of the text: recolouring neither
// changes the text nor enters the undo history, and typed text never inherits a stale colour.
// A single-line control passes Enter on to the window (the default button) and takes only the
// first line of a pasted text. No control shows the toolkit's own context menu.

#include <QMenu>
#include <QPointer>
#include <QTextEdit>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formula/app/window/FormulaColouring.h"
#include "formula/app/window/FormulaFile.h"
#include "platform/base/Result.h"

namespace lyr::suite {
class CLyrpathctrl1;
class CSrvctrl1;
}  // namespace lyr::suite

namespace lyr::formula {

class CFormulaDictionary;
class RunHighlighter;

// A coloured run of a control's text; positions count a line break as one character.
struct TextRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    Rgb colour;
    bool bold = false;
};

class CMyRichEdit : public QTextEdit {
    Q_OBJECT

public:
    enum class Lines { Single, Multi };

    explicit CMyRichEdit(Lines lines = Lines::Single, QWidget* parent = nullptr);
    ~CMyRichEdit() override;

    // Number given at construction from the process-wide counter (which starts at 1 and counts
    // up, and is set to the number of the control last clicked with the right button).
    int InstanceNumber() const { return m_instance; }
    static int InstanceCounter();

    std::u16string Text() const;
    void SetText(std::u16string_view text);

    // Space between the frame and the text of a single-line control, left and right (the line
    // itself is centred vertically); 2 pixels unless set.
    void SetHorizontalInset(int pixels);

    // Longest text the control holds (code units); a longer text is cut at its end.
    void SetTextLimit(int limit);

    // Formula field only: the controls it uses for the file commands.
    void SetControls(suite::CLyrpathctrl1* paths, suite::CSrvctrl1* server);

    // Builds the insertion menu with one channel item per entry of the slot's channel table and
    // enables it; the entries also become the field's own channel table.
    void BuildInsertionMenu(const CFormulaDictionary& slotDictionary);
    bool MenuEnabled() const { return m_menuEnabled; }
    QMenu* InsertionMenu() const { return m_menu.get(); }

    // Runs a menu command: an insertion, a channel item, a clipboard or selection command or a
    // formula file command. Other ids do nothing.
    void OnCommand(int id);

    // Replaces the selection by `text` and puts the caret right after it.
    void InsertText(std::u16string_view text);

    // The colour overlays: the runs replace the previous ones.
    void SetRuns(std::vector<TextRun> runs);
    void ColourFormula(const CFormulaDictionary& dictionary);
    void ColourWhole(Rgb colour);
    // The overlay colour and weight at a character position (black and normal without a run).
    QColor ColourAt(int position) const;
    bool BoldAt(int position) const;

    // The formula file commands without their dialogs. Save writes the field's own channel table
    // and its text; load sets the re-pointed formula text and rebuilds the own table from the
    // server. A file that cannot be read leaves everything unchanged.
    Status SaveFormulaFile(const std::string& path) const;
    Status LoadFormulaFile(const std::string& path);
    const std::vector<LfaEntry>& OwnChannels() const { return m_ownChannels; }

signals:
    // A formula file could not be written or read; the reason names the file.
    void fileError(const QString& reason);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void SaveWithDialog();
    void LoadWithDialog();
    QString ConfigFolder() const;
    std::vector<ServerChannel> ServerChannels() const;
    void EnforceLimit();
    void PlaceLine();

    const Lines m_lines;
    const int m_instance;
    int m_textLimit = 0;  // 0: no limit
    int m_inset = 2;
    bool m_menuEnabled = false;
    std::unique_ptr<QMenu> m_menu;
    std::vector<std::u16string> m_channelNames;  // names of the channel items, by position
    std::vector<LfaEntry> m_ownChannels;
    suite::CLyrpathctrl1* m_paths = nullptr;
    suite::CSrvctrl1* m_server = nullptr;
    RunHighlighter* m_highlighter = nullptr;  // owned by the document
};

QString ToQString(std::u16string_view text);
std::u16string FromQString(const QString& text);

}  // namespace lyr::formula
