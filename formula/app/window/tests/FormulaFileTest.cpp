// Formula files: the byte layout, bounded reading of damaged files, the re-pointing of channel
// references, and the field's save and load over a simulated server.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "formula/app/window/FormulaFile.h"
#include "formula/app/window/MyRichEdit.h"
#include "formula/engine/Dictionary.h"
#include "platform/server/SimServer.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/Srvctrl1.h"

using namespace lyr::formula;

namespace {

// Encodes independently of EncodeLfa, so that the layout is checked against a second source. It
// writes no byte-order mark and passes surrogates through as plain units, which lets the damaged
// rows contain broken pairs.
std::string Utf16Le(std::u16string_view text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

}  // namespace

// Goes from the byte format through the re-pointing of references to the field and its dialogs.
// Slots with a "_data" partner run once per row.
class FormulaFileTest : public QObject {
    Q_OBJECT

private slots:
    void layoutIsByteExact();
    void roundTrip();
    void noEntriesGiveAnEmptyFirstLine();
    void damagedFiles_data();
    void damagedFiles();
    void moreEntriesThanTheTableHolds();
    void longLinesAreCut();
    void repointing_data();
    void repointing();
    void fieldSaveAndLoadOverTheServer();
    void unreadableFileChangesNothing();
    void menuCommandsUseTheFileDialogs();
};

void FormulaFileTest::layoutIsByteExact() {
    const LfaContent content{{{120, u"U1"}, {0, u"Ток"}}, u"<U1>*2"};
    const std::string bytes = EncodeLfa(content);
    // An id of 0 is written as an empty line, not as "0", hence the two line breaks after U1. The
    // formula comes last, without a line break.
    QCOMPARE(QByteArray::fromStdString(bytes), QByteArray::fromStdString(Utf16Le(u"2\n120\nU1\n\nТок\n<U1>*2")));
    // "Т" is U+0422: low byte first, no byte-order mark.
    QCOMPARE(static_cast<uint8_t>(bytes[20]), uint8_t(0x22));
    // Ten characters precede "Т", so its two bytes are at 20 and 21.
    QCOMPARE(static_cast<uint8_t>(bytes[21]), uint8_t(0x04));
    QCOMPARE(static_cast<uint8_t>(bytes.back()), uint8_t(0x00));
    QCOMPARE(bytes[bytes.size() - 2], '2');
}

void FormulaFileTest::roundTrip() {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/f.lfa").toStdString();
    // Covers a negative id, a name with a blank and Cyrillic letters, and an empty name, whose
    // empty line must not shift the formula.
    const LfaContent content{{{100, u"U1"}, {-3, u"Канал 2"}, {7, u""}}, u"Max(<U1>, 0.5)+<Канал 2>"};
    QVERIFY(WriteLfaFile(path, content).ok());
    const lyr::Result<LfaContent> back = ReadLfaFile(path);
    QVERIFY(back.ok());
    QVERIFY(back->entries == content.entries);
    QCOMPARE(back->formula, content.formula);
}

void FormulaFileTest::noEntriesGiveAnEmptyFirstLine() {
    // Without entries the count line is left empty and the formula follows directly on the second
    // line.
    const std::string bytes = EncodeLfa(LfaContent{{}, u"1"});
    QCOMPARE(QByteArray::fromStdString(bytes), QByteArray::fromStdString(Utf16Le(u"\n1")));
    const LfaContent back = DecodeLfa(bytes);
    QVERIFY(back.entries.empty());
    QCOMPARE(back.formula, std::u16string(u"1"));
}

void FormulaFileTest::damagedFiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("entries");
    QTest::addColumn<QString>("firstName");
    QTest::addColumn<QString>("formula");
    const auto le = [](std::u16string_view t) { return QByteArray::fromStdString(Utf16Le(t)); };
    // The extra byte is half a character and is dropped.
    QTest::newRow("odd byte count") << le(u"1\n5\nA\n<A>+1") + QByteArray("\x32", 1) << 1 << "A"
                                    << "<A>+1";
    const std::u16string highAlone = u"1\n5\nA" + std::u16string(1, char16_t(0xD800)) + u"B\n2";
    const std::u16string lowAtEnd = u"\n1" + std::u16string(1, char16_t(0xDC00));
    QTest::newRow("lone high surrogate") << le(highAlone) << 1 << "A\uFFFDB"
                                         << "2";
    QTest::newRow("lone low surrogate at end") << le(lowAtEnd) << 0 << ""
                                               << "1\uFFFD";
    QTest::newRow("pair kept") << le(u"\n\U0001F600") << 0 << ""
                               << "\U0001F600";
    // The count alone fixes the number of entries: three are created although no pair follows, all
    // with empty names.
    QTest::newRow("ends after the count") << le(u"3\n") << 3 << ""
                                          << "";
    // The second entry has an id line but no name, and the formula is empty because nothing is
    // left to read.
    QTest::newRow("ends inside the pairs") << le(u"2\n5\nA\n6") << 2 << "A"
                                           << "";
    QTest::newRow("empty file") << QByteArray() << 0 << ""
                                << "";
    QTest::newRow("one byte") << QByteArray("\x31", 1) << 0 << ""
                              << "";
    // Leading digits are enough for a count, so "1abc" is 1. With no digits, as in the next row
    // but one line shorter, the count is 0 and the second line is already the formula.
    QTest::newRow("count with text after digits") << le(u"1abc\n5\nA\nf") << 1 << "A"
                                                  << "f";
    QTest::newRow("count not a number") << le(u"x\nformula") << 0 << ""
                                        << "formula";
    // Both the mark before the count and the CR before each LF are removed. A CR left in place
    // would become part of the name.
    QTest::newRow("byte-order mark and CR line ends") << le(u"\uFEFF1\r\n5\r\nA\r\n<A>") << 1 << "A"
                                                      << "<A>";
}

// Damaged files load what decodes and never read past their end.
void FormulaFileTest::damagedFiles() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, entries);
    QFETCH(QString, firstName);
    QFETCH(QString, formula);
    const LfaContent content = DecodeLfa(bytes.toStdString());
    QCOMPARE(static_cast<int>(content.entries.size()), entries);
    // Without entries there is no first name to compare.
    if (entries > 0) {
        QCOMPARE(ToQString(content.entries[0].name), firstName);
    }
    QCOMPARE(ToQString(content.formula), formula);
}

void FormulaFileTest::moreEntriesThanTheTableHolds() {
    // Writes 1000 real pairs. The table keeps 400, but the other 600 must still be read past, or
    // "401" would be taken for the formula.
    std::u16string text = u"1000\n";
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i + 1);
        text += std::u16string(n.begin(), n.end()) + u"\nch" + std::u16string(n.begin(), n.end()) + u"\n";
    }
    text += u"<ch401>+<ch2>";
    const LfaContent content = DecodeLfa(Utf16Le(text));
    QCOMPARE(content.entries.size(), std::size_t(400));
    QCOMPARE(content.entries[399].id, 400);
    QCOMPARE(content.entries[399].name, std::u16string(u"ch400"));
    // The formula is kept as written, although ch401 is no longer among the entries.
    QCOMPARE(content.formula, std::u16string(u"<ch401>+<ch2>"));

    // A count far beyond the file's pairs stops at the end of the file.
    const LfaContent huge = DecodeLfa(Utf16Le(u"99999999999999999999\n1\nA\n"));
    // The count has 20 digits, more than 64 bits can hold, and is limited to the 400 places of the
    // table. Entries beyond the end of the file get empty names.
    QCOMPARE(huge.entries.size(), std::size_t(400));
    QCOMPARE(huge.entries[0].name, std::u16string(u"A"));
    QCOMPARE(huge.entries[1].name, std::u16string());
}

void FormulaFileTest::longLinesAreCut() {
    const std::u16string longName(150, u'n');
    const std::u16string longFormula(1200, u'1');
    const LfaContent back = DecodeLfa(EncodeLfa(LfaContent{{{1, longName}}, longFormula}));
    // Names keep 99 characters and formulas 999; the rest is cut without an error.
    QCOMPARE(back.entries.at(0).name, longName.substr(0, 99));
    QCOMPARE(back.formula, longFormula.substr(0, 999));

    // A line longer than its width is cut, and the rest of it is not taken for the next line.
    const LfaContent read = DecodeLfa(Utf16Le(u"1\n12\n" + longName + u"\n2+2\nnot the formula"));
    QCOMPARE(read.entries.at(0).name, longName.substr(0, 99));
    QCOMPARE(read.formula, std::u16string(u"2+2"));

    // A line break inside a name would shift all following lines, so it is written as a blank.
    const LfaContent newline = DecodeLfa(EncodeLfa(LfaContent{{{1, u"a\nb"}}, u"<a b>"}));
    QCOMPARE(newline.entries.at(0).name, std::u16string(u"a b"));
    QCOMPARE(newline.formula, std::u16string(u"<a b>"));
}

void FormulaFileTest::repointing_data() {
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("expected");
    // The file gives "Old" the id 120. The server ids 100, 118 and 125 are 20, 2 and 5 away, so
    // B118 is chosen.
    QTest::newRow("nearest id") << "Sin(<Old>)*2"
                                << "Sin(<B118>)*2";
    QTest::newRow("name not in the file stays") << "<Other>+<Old>"
                                                << "<Other>+<B118>";
    // The missing bracket is added even when the name is not in the file and stays unchanged.
    QTest::newRow("unclosed reference gets its >") << "1+<Other"
                                                   << "1+<Other>";
    QTest::newRow("unclosed listed reference") << "1+<Old"
                                               << "1+<B118>";
    QTest::newRow("empty reference") << "<>"
                                     << "<>";
    // Id 109 is 9 away from both 100 and 118; the earlier channel in the server list wins.
    QTest::newRow("tie goes to the first channel") << "<Tie>"
                                                   << "<A100>";
    QTest::newRow("no references") << "1+2"
                                   << "1+2";
}

void FormulaFileTest::repointing() {
    QFETCH(QString, formula);
    QFETCH(QString, expected);
    const std::vector<LfaEntry> file{{120, u"Old"}, {109, u"Tie"}};
    const std::vector<ServerChannel> server{{100, u"A100"}, {118, u"B118"}, {125, u"C125"}};
    QCOMPARE(ToQString(RepointReferences(FromQString(formula), file, server)), expected);
    // With no server channels there is nothing to point to, so the name stays.
    QCOMPARE(ToQString(RepointReferences(u"<Old>", file, {})), QStringLiteral("<Old>"));
}

// Save from the field, load into another field on the simulated server: the reference is
// re-pointed to the server channel whose id is nearest to the saved one.
void FormulaFileTest::fieldSaveAndLoadOverTheServer() {
    // Server and control are declared before the fields that are given a pointer to the control,
    // so they are destroyed after them.
    lyr::server::SimServer server(lyr::server::SimServer::DefaultChannels());
    lyr::suite::CSrvctrl1 control(server.OpenControl());
    QVERIFY(control.Connect() >= 0);
    const int32_t count = control.GetChannelCount();
    // The test uses channel 1, counted from 0, and so needs at least two.
    QVERIFY(count >= 2);
    int32_t id1 = 0;
    control.GetChannelId(1, &id1);
    const std::u16string name1 = control.GetChannelName(1);

    QTemporaryDir dir;
    const std::string path = (dir.path() + "/saved.lfa").toStdString();
    CMyRichEdit field;
    // No path control is needed, since the file path is passed in directly below.
    field.SetControls(nullptr, &control);
    CFormulaDictionary dictionary;
    dictionary.AddChannel({u"Elsewhere", id1, 1, 1000.0f, false});  // the name it had where it was written
    field.BuildInsertionMenu(dictionary);
    // The second reference is left open on purpose; loading closes it.
    field.SetText(u"Sin(<Elsewhere>)+<Elsewhere");
    QVERIFY(field.SaveFormulaFile(path).ok());

    CMyRichEdit other;
    other.SetControls(nullptr, &control);
    QVERIFY(other.LoadFormulaFile(path).ok());
    // The saved id is exactly that of channel 1, so the distance is 0 and both references take the
    // server's name for it.
    QCOMPARE(other.Text(), u"Sin(<" + name1 + u">)+<" + name1 + u">");
    QCOMPARE(static_cast<int32_t>(other.OwnChannels().size()), count);
    // The list the field reads on loading has the server's order, so index 1 is the same channel
    // in both.
    QCOMPARE(other.OwnChannels()[1].name, name1);
    QCOMPARE(other.OwnChannels()[1].id, id1);
}

void FormulaFileTest::unreadableFileChangesNothing() {
    CMyRichEdit field;
    field.SetText(u"1+1");
    const lyr::Status loaded = field.LoadFormulaFile("/nonexistent/folder/f.lfa");
    QVERIFY(!loaded.ok());
    // The reason must contain the path, so that a message shown to the user can tell which file
    // failed.
    QVERIFY(loaded.error().reason.find("/nonexistent/folder/f.lfa") != std::string::npos);
    QCOMPARE(field.Text(), std::u16string(u"1+1"));
    QVERIFY(!field.SaveFormulaFile("/nonexistent/folder/f.lfa").ok());
}

namespace {

// Answers the next file dialog the command opens: checks its settings, then `choose` picks.
void AnswerFileDialog(std::function<void(QFileDialog*)> choose, QStringList* seen) {
    // Has to be called before the command. The dialog blocks in its own event loop, and the queued
    // call runs there once the dialog is open. `seen` must live until then.
    QTimer::singleShot(0, [choose = std::move(choose), seen] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            // Records the miss instead of failing here; the test looks for this entry at the end.
            seen->append(QStringLiteral("no dialog"));
            return;
        }
        // Notes filters, default suffix and proposed file name before `choose` can change the
        // selection. value(0) gives an empty text if nothing is selected.
        seen->append(dialog->nameFilters().join(QLatin1Char(';')) + QLatin1Char('|') + dialog->defaultSuffix() +
                     QLatin1Char('|') + QFileInfo(dialog->selectedFiles().value(0)).fileName());
        choose(dialog);
    });
}

}  // namespace

// "Сохранить формулу" proposes a new name in the configuration folder and appends the default
// extension; "Загрузить формулу" reads the chosen file; cancelling changes nothing.
void FormulaFileTest::menuCommandsUseTheFileDialogs() {
    QTemporaryDir dir;
    // Set before the path control is created, so that the control cannot pick up another folder.
    // The closing slash is part of the value.
    qputenv("LYR_DIR_CONFIG", (dir.path() + QLatin1Char('/')).toLocal8Bit());
    lyr::suite::CLyrpathctrl1 paths;
    lyr::server::SimServer server(lyr::server::SimServer::DefaultChannels());
    lyr::suite::CSrvctrl1 control(server.OpenControl());
    QVERIFY(control.Connect() >= 0);
    CMyRichEdit field;
    field.SetControls(&paths, &control);
    field.SetText(u"<U1>*2");
    QStringList seen;

    // QFileDialog makes accept() protected. The cast reaches the public one of QDialog, and the
    // virtual call still runs the file dialog's version.
    AnswerFileDialog([](QFileDialog* d) { static_cast<QDialog*>(d)->accept(); }, &seen);
    field.OnCommand(32920);
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("formula.lfa"))));
    AnswerFileDialog(
        [](QFileDialog* d) {
            // Chosen without an extension, so the file found below proves that ".lfa" was
            // appended.
            d->selectFile(QStringLiteral("mine"));
            static_cast<QDialog*>(d)->accept();
        },
        &seen);
    field.OnCommand(32920);
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("mine.lfa"))));
    AnswerFileDialog([](QFileDialog* d) { d->reject(); }, &seen);
    field.OnCommand(32920);
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[0], QStringLiteral("LFormula Files (*.lfa);All Files (*.*)|lfa|formula.lfa"));
    // formula.lfa exists since the first save, so the second dialog proposes the next free name.
    // The third was cancelled and is only counted.
    QCOMPARE(seen[1], QStringLiteral("LFormula Files (*.lfa);All Files (*.*)|lfa|formula1.lfa"));

    CMyRichEdit other;
    other.SetControls(&paths, &control);
    other.SetText(u"1");
    AnswerFileDialog([](QFileDialog* d) { d->reject(); }, &seen);
    other.OnCommand(32921);
    // Cancelling the load leaves the text alone, which a load of an empty file would not.
    QCOMPARE(other.Text(), std::u16string(u"1"));
    AnswerFileDialog(
        [&dir](QFileDialog* d) {
            d->selectFile(dir.filePath(QStringLiteral("mine.lfa")));
            static_cast<QDialog*>(d)->accept();
        },
        &seen);
    other.OnCommand(32921);
    QCOMPARE(other.Text(), std::u16string(u"<U1>*2"));
    QVERIFY(!seen.contains(QStringLiteral("no dialog")));
    // The variable belongs to the whole process and names a folder that is about to be deleted.
    qunsetenv("LYR_DIR_CONFIG");
}

// Supplies main() with a QApplication, which the dialogs need, and runs the slots of the class
// above.
QTEST_MAIN(FormulaFileTest)
#include "FormulaFileTest.moc"
