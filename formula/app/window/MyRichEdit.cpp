/*
 * Implements a plain-text control with colour overlays, a menu that types into it and formula
 * files. A chosen menu item reaches OnCommand as an id, which either inserts text, runs an edit
 * command or opens a file dialog. Text changes of whatever origin pass through EnforceLimit by way
 * of the textChanged signal. Colours go to the highlighter as runs and stay apart from the text.
 * BuildInsertionMenu must come before channel commands can find their names, and SetControls
 * before the file commands have a folder and a server to work with.
 */
#include "formula/app/window/MyRichEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <stack>

#include "formula/app/window/InsertionMenu.h"
#include "formula/engine/Dictionary.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/Srvctrl1.h"

namespace lyr::formula {

// QChar and char16_t are both 16-bit units, so the data is copied as it stands; the explicit size
// means the view needs no terminator.
QString ToQString(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string FromQString(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Applies the control's runs to each block of its document.
class RunHighlighter : public QSyntaxHighlighter {
public:
    explicit RunHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

    // Rehighlighting calls highlightBlock again for the document's blocks, which drops the formats
    // of the previous runs.
    void SetRuns(std::vector<TextRun> runs) {
        m_runs = std::move(runs);
        rehighlight();
    }

protected:
    // Runs use document positions but setFormat wants offsets within the block, so each run is
    // clipped and shifted. For a block covering 10 to 15, a run from 8 to 12 becomes offset 0,
    // length 2. Where runs overlap, the later one wins.
    void highlightBlock(const QString& text) override {
        const auto blockBegin = static_cast<std::size_t>(currentBlock().position());
        const std::size_t blockEnd = blockBegin + static_cast<std::size_t>(text.size());
        for (const TextRun& run : m_runs) {
            const std::size_t begin = std::max(run.begin, blockBegin);
            const std::size_t end = std::min(run.end, blockEnd);
            if (begin >= end) {
                continue;
            }
            QTextCharFormat format;
            format.setForeground(QColor(run.colour.r, run.colour.g, run.colour.b));
            if (run.bold) {
                format.setFontWeight(QFont::Bold);
            }
            setFormat(static_cast<int>(begin - blockBegin), static_cast<int>(end - begin), format);
        }
    }

private:
    std::vector<TextRun> m_runs;
};

namespace {

// Process-wide; touched on the window thread only.
int g_instanceCounter = 1;

// The single-line controls show one line of the Arial-like face: a cell of 14 pixels.
QFont EditorFont() {
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif, QFont::PreferQuality);
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    return font;
}

QString MenuText(std::u16string_view text) {
    QString shown = ToQString(text);
    // Qt menus read a single ampersand as a shortcut marker; a doubled one is shown as one
    // character.
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return shown;
}

// The overlay format at a position; a default format where no run lies.
QTextCharFormat OverlayAt(const QTextDocument* document, int position) {
    const QTextBlock block = document->findBlock(position);
    if (!block.isValid() || block.layout() == nullptr) {
        return {};
    }
    const int offset = position - block.position();
    // The highlighter stores its formats in the block's layout, not in the document's character
    // formats, so they have to be read from there.
    for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        if (offset >= range.start && offset < range.start + range.length) {
            return range.format;
        }
    }
    return {};
}

}  // namespace

// The control takes the counter's current value and leaves the next one for the control built
// after it.
CMyRichEdit::CMyRichEdit(Lines lines, QWidget* parent)
    : QTextEdit(parent), m_lines(lines), m_instance(g_instanceCounter++) {
    setAcceptRichText(false);
    setFont(EditorFont());
    document()->setDefaultFont(EditorFont());
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // Tab moves to the next control instead of typing a tab character into the text.
    setTabChangesFocus(true);
    m_highlighter = new RunHighlighter(document());
    if (m_lines == Lines::Single) {
        setLineWrapMode(QTextEdit::NoWrap);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        document()->setDocumentMargin(0);
    } else {
        setLineWrapMode(QTextEdit::NoWrap);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }
    // One connection covers typing, pasting and text set by code, so none of these paths has to
    // check the limit itself.
    connect(this, &QTextEdit::textChanged, this, &CMyRichEdit::EnforceLimit);
}

CMyRichEdit::~CMyRichEdit() = default;

int CMyRichEdit::InstanceCounter() { return g_instanceCounter; }

std::u16string CMyRichEdit::Text() const { return FromQString(toPlainText()); }

void CMyRichEdit::SetText(std::u16string_view text) { setPlainText(ToQString(text)); }

void CMyRichEdit::SetHorizontalInset(int pixels) {
    m_inset = std::max(pixels, 0);
    PlaceLine();
}

// Centres the line by a top margin: an inner height of 22 with a 14-pixel line gives (22 - 14) / 2
// = 4. A control lower than its line gets 0. Multi-line controls keep their margins, so an inset
// has no visible effect there.
void CMyRichEdit::PlaceLine() {
    if (m_lines != Lines::Single) {
        return;
    }
    const int inner = height() - 2 * frameWidth();
    const int line = fontMetrics().height();
    setViewportMargins(m_inset, std::max((inner - line) / 2, 0), m_inset, 0);
}

void CMyRichEdit::resizeEvent(QResizeEvent* event) {
    // The margins depend on the new height and are set before the base class handles the resize.
    PlaceLine();
    QTextEdit::resizeEvent(event);
}

void CMyRichEdit::SetTextLimit(int limit) {
    m_textLimit = std::max(limit, 0);
    // Applies the new limit to text already present, which would otherwise stay too long until the
    // next edit.
    EnforceLimit();
}

void CMyRichEdit::EnforceLimit() {
    // characterCount includes the document's closing paragraph mark, hence the -1. With limit 10
    // and 13 characters it is 14, so 13 > 10 and positions 10 to 13 are removed.
    if (m_textLimit <= 0 || document()->characterCount() - 1 <= m_textLimit) {
        return;
    }
    QTextCursor cursor(document());
    cursor.setPosition(m_textLimit);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    // The removal emits textChanged and so enters this method again; the nested call finds the
    // length at the limit and returns.
    cursor.removeSelectedText();
}

// The pointers are borrowed and must outlive their use here. Either may be null: without paths the
// dialogs get no folder or proposed name, without a server the channel list is empty.
void CMyRichEdit::SetControls(suite::CLyrpathctrl1* paths, suite::CSrvctrl1* server) {
    m_paths = paths;
    m_server = server;
}

// Takes a copy of the channel names and ids, so later changes to the dictionary show only after
// another call. Calling again replaces the old menu.
void CMyRichEdit::BuildInsertionMenu(const CFormulaDictionary& slotDictionary) {
    m_channelNames.clear();
    m_ownChannels.clear();
    for (int i = 0; i < slotDictionary.channelCount; ++i) {
        const ChannelEntry& entry = slotDictionary.channels[static_cast<std::size_t>(i)];
        m_channelNames.push_back(entry.name);
        m_ownChannels.push_back({entry.id, entry.name});
    }

    m_menu = std::make_unique<QMenu>();
    // The top of the stack is the menu that receives the next row; the popup itself stays at the
    // bottom.
    std::stack<QMenu*> open;
    open.push(m_menu.get());
    for (const MenuRow& row : InsertionMenuRows()) {
        QMenu* menu = open.top();
        switch (row.kind) {
            case MenuRowKind::BeginSubmenu: open.push(menu->addMenu(MenuText(row.text))); break;
            case MenuRowKind::EndSubmenu: open.pop(); break;
            case MenuRowKind::Separator: menu->addSeparator(); break;
            case MenuRowKind::Item: {
                QAction* action = menu->addAction(MenuText(row.text));
                action->setData(row.id);
                break;
            }
            case MenuRowKind::ChannelList:
                for (std::size_t k = 0; k < m_channelNames.size(); ++k) {
                    QAction* action = menu->addAction(MenuText(m_channelNames[k]));
                    // Channel ids are the base plus the position, so the second channel gets 1051;
                    // OnCommand reverses this to find the name.
                    action->setData(row.id + static_cast<int>(k));
                }
                break;
        }
    }
    // A QMenu also emits triggered for actions in its submenus, so connecting the popup alone is
    // enough; connecting the submenus too would run a command twice.
    connect(m_menu.get(), &QMenu::triggered, this, [this](QAction* action) { OnCommand(action->data().toInt()); });
    m_menuEnabled = true;
}

// The table is asked first, then the channel range, and only then the edit and file commands,
// which have no text to insert.
void CMyRichEdit::OnCommand(int id) {
    const std::u16string_view inserted = InsertedText(id);
    if (!inserted.empty()) {
        InsertText(inserted);
        return;
    }
    if (id >= command::kFirstChannel && id <= command::kLastOtherCommand) {
        const auto position = static_cast<std::size_t>(id - command::kFirstChannel);
        // An id in the channel range may lie beyond the names held, for instance 1055 with three
        // channels; it then does nothing.
        if (position < m_channelNames.size()) {
            InsertText(u"<" + m_channelNames[position] + u">");
        }
        return;
    }
    switch (id) {
        case command::kCut: cut(); break;
        case command::kCopy: copy(); break;
        case command::kPaste: paste(); break;
        // Rebuilds the text without the selection: "abcdef" with 2 to 4 selected becomes "abef".
        // The start is read beforehand because setPlainText resets the caret, which is then put
        // back at 2. It also clears the undo history.
        case command::kDelete: {
            const QTextCursor selection = textCursor();
            const int start = selection.selectionStart();
            const QString text = toPlainText();
            setPlainText(text.left(start) + text.mid(selection.selectionEnd()));
            QTextCursor caret = textCursor();
            caret.setPosition(start);
            setTextCursor(caret);
            break;
        }
        case command::kSelectAll: selectAll(); break;
        case command::kSaveFormula: SaveWithDialog(); break;
        case command::kLoadFormula: LoadWithDialog(); break;
        default: break;
    }
}

// Builds the new text as a whole and sets it, which clears the undo history. The selection is
// clamped to the text length so that both cuts stay within it.
void CMyRichEdit::InsertText(std::u16string_view inserted) {
    QString text = toPlainText();
    if (m_textLimit > 0) {
        text.truncate(m_textLimit);
    }
    const QTextCursor selection = textCursor();
    const int start = std::min(selection.selectionStart(), static_cast<int>(text.size()));
    const int end = std::min(selection.selectionEnd(), static_cast<int>(text.size()));
    const QString piece = ToQString(inserted);
    setPlainText(text.left(start) + piece + text.mid(end));
    QTextCursor caret = textCursor();
    // Setting the text may have cut it to the limit. With limit 10, adding 5 characters at the end
    // of 8 asks for caret 13 but only 10 remain, so the caret goes to 10.
    caret.setPosition(std::min(start + static_cast<int>(piece.size()), document()->characterCount() - 1));
    setTextCursor(caret);
}

void CMyRichEdit::SetRuns(std::vector<TextRun> runs) { m_highlighter->SetRuns(std::move(runs)); }

// Colours the text as it is now; the class does not call this after an edit, so the caller must do
// so to have new text analysed.
void CMyRichEdit::ColourFormula(const CFormulaDictionary& dictionary) {
    std::vector<TextRun> runs;
    // The full qualification is needed because the member of the same name hides the free
    // function.
    for (const ColourSpan& span : lyr::formula::ColourFormula(Text(), dictionary)) {
        runs.push_back({span.begin, span.end, span.colour, false});
    }
    SetRuns(std::move(runs));
}

// The end is the largest size_t, which highlightBlock clips to each block, so the run covers a
// text of whatever length.
void CMyRichEdit::ColourWhole(Rgb colour) { SetRuns({TextRun{0, static_cast<std::size_t>(-1), colour, false}}); }

QColor CMyRichEdit::ColourAt(int position) const {
    const QTextCharFormat format = OverlayAt(document(), position);
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor(0, 0, 0);
}

// A format without a weight reports the normal one, so positions outside the runs count as not
// bold.
bool CMyRichEdit::BoldAt(int position) const { return OverlayAt(document(), position).fontWeight() >= QFont::Bold; }

Status CMyRichEdit::SaveFormulaFile(const std::string& path) const {
    return WriteLfaFile(path, LfaContent{m_ownChannels, Text()});
}

// The file is read before anything is touched, so a failure returns with the text and the own
// table intact. The server's channels are fetched once, so the re-pointed text and the new table
// rest on the same list.
Status CMyRichEdit::LoadFormulaFile(const std::string& path) {
    Result<LfaContent> content = ReadLfaFile(path);
    if (!content) {
        return content.error();
    }
    const std::vector<ServerChannel> server = ServerChannels();
    SetText(RepointReferences(content->formula, content->entries, server));
    // The own table now describes the server the formula was loaded on, so a save writes the
    // channels its references now name.
    m_ownChannels.clear();
    for (const ServerChannel& channel : server) {
        // Tested before adding, so the table never exceeds the file format's entry limit; further
        // server channels are left out.
        if (m_ownChannels.size() == kLfaEntryLimit) {
            break;
        }
        m_ownChannels.push_back({channel.id, channel.name});
    }
    return {};
}

std::vector<ServerChannel> CMyRichEdit::ServerChannels() const {
    std::vector<ServerChannel> channels;
    if (m_server == nullptr) {
        return channels;
    }
    const int32_t count = m_server->GetChannelCount();
    for (int32_t j = 0; j < count; ++j) {
        int32_t id = 0;
        m_server->GetChannelId(j, &id);
        channels.push_back({id, m_server->GetChannelName(j)});
    }
    return channels;
}

QString CMyRichEdit::ConfigFolder() const {
    return m_paths != nullptr ? ToQString(m_paths->GetPath(u"DirConfig")) : QString();
}

void CMyRichEdit::SaveWithDialog() {
    const QString folder = ConfigFolder();
    QString proposed;
    if (m_paths != nullptr) {
        proposed = ToQString(m_paths->GetNewFileName(FromQString(folder), u"formula", u".lfa"));
    }
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("LFormula Files (*.lfa)"), QStringLiteral("All Files (*.*)")});
    dialog.setDefaultSuffix(QStringLiteral("lfa"));
    // Keeps the dialog's own question before an existing file is overwritten; SaveFormulaFile does
    // not ask.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setDirectory(folder);
    dialog.selectFile(proposed);
    // Cancelling ends the command quietly, without fileError.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    const Status saved = SaveFormulaFile(dialog.selectedFiles().front().toStdString());
    if (!saved) {
        emit fileError(QString::fromStdString(saved.error().reason));
    }
}

void CMyRichEdit::LoadWithDialog() {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("LFormula Files (*.lfa)"), QStringLiteral("All Files (*.*)")});
    dialog.setDefaultSuffix(QStringLiteral("lfa"));
    dialog.setDirectory(ConfigFolder());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    const Status loaded = LoadFormulaFile(dialog.selectedFiles().front().toStdString());
    if (!loaded) {
        emit fileError(QString::fromStdString(loaded.error().reason));
    }
}

void CMyRichEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // From here the counter names the control clicked last, until another control is built or
        // clicked.
        g_instanceCounter = m_instance;
        if (m_menuEnabled && m_menu != nullptr) {
            // popup returns at once, so the press still reaches the base class; the menu opens 8
            // pixels below the pointer.
            m_menu->popup(event->globalPosition().toPoint() + QPoint(0, 8));
        }
    }
    QTextEdit::mousePressEvent(event);
}

// Accepting the event also keeps it from travelling on to the parent widget.
void CMyRichEdit::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void CMyRichEdit::keyPressEvent(QKeyEvent* event) {
    if (m_lines == Lines::Single && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->ignore();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void CMyRichEdit::insertFromMimeData(const QMimeData* source) {
    if (source == nullptr || !source->hasText()) {
        return;
    }
    QString text = source->text();
    if (m_lines == Lines::Single) {
        // Keeps what precedes the first line break: "a\r\nb" gives "a", and a text that starts
        // with a break gives an empty string.
        text = text.section(QRegularExpression(QStringLiteral("[\r\n]")), 0, 0);
    }
    // Inserting through the cursor replaces the selection and can be undone, unlike the menu
    // insertions; the limit is applied through textChanged.
    textCursor().insertText(text);
}

}  // namespace lyr::formula
