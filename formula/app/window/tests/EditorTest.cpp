// The formula field: token colours, the insertion menu and its commands, the syntax report.
#include <unistd.h>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

#include "formula/app/window/FormulaColouring.h"
#include "formula/app/window/InsertionMenu.h"
#include "formula/app/window/MyRichEdit.h"
#include "formula/app/window/SyntaxReport.h"
#include "formula/engine/Dictionary.h"

using namespace lyr::formula;

namespace {

// The names are picked for the edge cases below: "Ток фазы A" has spaces and Cyrillic letters, and
// "pi" clashes with the built-in constant. Their order matters too, because the menu test expects
// the channel items in table order.
CFormulaDictionary ThreeChannels() {
    CFormulaDictionary dictionary;
    dictionary.AddChannel({u"U1", 100, 1, 1000.0f, false});
    dictionary.AddChannel({u"Ток фазы A", 101, 2, 1000.0f, false});
    dictionary.AddChannel({u"pi", 102, 3, 1000.0f, false});
    return dictionary;
}

// Colours of the characters as one text of letters, one per character, for compact tables.
QString ColourCodes(const std::vector<ColourSpan>& spans) {
    // Each span adds as many letters as it has characters. A gap or an overlap between spans
    // therefore changes the length of the result, so comparing it with the expected codes checks
    // coverage as well as colours.
    QString codes;
    for (const ColourSpan& span : spans) {
        // Stays "?" for a colour outside the palette, which matches no expected table and so makes
        // the row fail visibly.
        QChar code = QLatin1Char('?');
        if (span.colour == kPunctuationColour) code = QLatin1Char('p');
        if (span.colour == kChannelColour) code = QLatin1Char('C');
        if (span.colour == kConstantColour) code = QLatin1Char('K');
        if (span.colour == kFaultColour) code = QLatin1Char('x');
        if (span.colour == kFileReferenceColour) code = QLatin1Char('F');
        if (span.colour == kNumberColour) code = QLatin1Char('n');
        if (span.colour == kFunctionColour) code = QLatin1Char('f');
        if (span.colour == kOperatorColour) code = QLatin1Char('o');
        codes += QString(static_cast<qsizetype>(span.end - span.begin), code);
    }
    return codes;
}

// Compares the whole title exactly, including the blank inside brackets such as "Sin( )", and
// looks only at this menu's own level, not into its submenus.
QAction* FindAction(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// Gives nullptr both when the title is absent and when it belongs to a plain item without a
// submenu.
QMenu* Submenu(QMenu* menu, const QString& title) {
    QAction* action = FindAction(menu, title);
    return action != nullptr ? action->menu() : nullptr;
}

}  // namespace

// QtTest runs the private slots in the order they are declared. It calls initTestCase once before
// the others and takes the rows of tokenColours from the slot with the same name plus "_data".
class EditorTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void tokenColours_data();
    void tokenColours();
    void fileReferenceColours();
    void overlayColoursInTheField();
    void insertionReplacesSelection();
    void channelItemsFollowTheTable();
    void menuLayout();
    void menuOnlyOnTheFormulaField();
    void clipboardAndSelectionCommands();
    void instanceCounter();
    void textLimitAndSingleLine();
    void syntaxReport();

private:
    // Removes the folder and its files when the test object is destroyed, so it has to be a member
    // and not a local of initTestCase.
    QTemporaryDir m_dir;
    std::string m_dtn;  // an existing response file, absolute path
};

// The QFile closes and flushes when it goes out of scope here, so the file is complete before a
// later slot refers to it.
void EditorTest::initTestCase() {
    QVERIFY(m_dir.isValid());
    m_dtn = (m_dir.path() + QStringLiteral("/resp.dtn")).toStdString();
    QFile file(QString::fromStdString(m_dtn));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("1 0\n");
}

// Each row pairs a formula with one letter per character, as ColourCodes builds them. Both strings
// of a row must have the same length.
void EditorTest::tokenColours_data() {
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("codes");
    // Names in angle brackets are matched by case: "<pi>" is the constant, while "<PI>" is neither
    // constant nor channel and turns red with its brackets.
    QTest::newRow("constant, capitals are not") << "<pi>+<PI>"
                                                << "KKKKoxxxx";
    // Function names, unlike constants, are recognised in any case.
    QTest::newRow("function in capitals") << "SIN(<U1>)"
                                          << "fffpCCCCp";
    // The comma is followed by a blank and so separates arguments. Both characters get the
    // punctuation colour, which gives the "pp" before "nnn".
    QTest::newRow("mixed case function and spaces") << "Max(<U1>, 0.5)"
                                                    << "fffpCCCCppnnnp";
    QTest::newRow("unknown word") << "foo(1)"
                                  << "xxxpnp";
    // A comma between digits belongs to the number, so "2,5" is "nnn". A number cannot begin with
    // a point: the point in ".5" is a fault and the 5 starts a number of its own.
    QTest::newRow("numbers with comma, leading point") << "2,5*.5"
                                                       << "nnnoxn";
    QTest::newRow("operators") << "!|2%3^4/5-6"
                               << "oononononon";
    // Without the closing bracket the name is not looked up, although U1 is in the table;
    // everything from "<" on is a fault.
    QTest::newRow("unclosed reference") << "1+<U1"
                                        << "noxxx";
    QTest::newRow("channel with spaces and Cyrillic") << "<Ток фазы A>"
                                                      << "CCCCCCCCCCCC";
    // The table does hold a channel "pi", so this row fixes which lookup comes first.
    QTest::newRow("constant wins over a channel of that name") << "<pi>"
                                                               << "KKKK";
    QTest::newRow("other characters") << "1=[2]"
                                      << "nxxnx";
    QTest::newRow("word with digits") << "equal3"
                                      << "ffffff";
    // The nine quoted characters are faults, and then the bracket is read character by character:
    // "[" fault, 1 number, "]" fault.
    QTest::newRow("quoted text without path") << "\"abc.dtn\"[1]"
                                              << "xxxxxxxxxxnx";
}

void EditorTest::tokenColours() {
    QFETCH(QString, formula);
    QFETCH(QString, codes);
    const CFormulaDictionary dictionary = ThreeChannels();
    QCOMPARE(ColourCodes(ColourFormula(FromQString(formula), dictionary)), codes);
}

// A readable ".dtn" file with its bracketed digit is olive, quotes and bracket included; the same
// reference without the digit, or to a missing file, is red. Drive-style paths are taken as they
// stand, so a folder named "C:" in the working folder serves as a drive.
void EditorTest::fileReferenceColours() {
    const CFormulaDictionary dictionary = ThreeChannels();
    const QString quoted = QStringLiteral("\"%1\"").arg(QString::fromStdString(m_dtn));
    // Counts the quotes too; the three characters of "[1]" are added where the whole reference is
    // expected in one colour.
    const int n = static_cast<int>(quoted.size());

    QCOMPARE(ColourCodes(ColourFormula(FromQString(quoted + "[1]"), dictionary)), QString(n + 3, QLatin1Char('F')));
    // A point is accepted in the brackets in place of the digit.
    QCOMPARE(ColourCodes(ColourFormula(FromQString(quoted + "[.]"), dictionary)), QString(n + 3, QLatin1Char('F')));
    QCOMPARE(ColourCodes(ColourFormula(FromQString(quoted), dictionary)), QString(n, QLatin1Char('x')));
    // Two digits break the reference form. The quoted part turns red and the rest is coloured as
    // ordinary text: "[" fault, 12 as a number, "]" fault.
    QCOMPARE(ColourCodes(ColourFormula(FromQString(quoted + "[12]"), dictionary)),
             QString(n, QLatin1Char('x')) + "xnnx");
    // Only the absence of the file colour is checked, because the colours inside the path depend
    // on the name of the temporary folder.
    const QString missing = QStringLiteral("\"%1/none.dtn\"[1]").arg(m_dir.path());
    QCOMPARE(ColourCodes(ColourFormula(FromQString(missing), dictionary)).count(QLatin1Char('F')), 0);
    QCOMPARE(ColourCodes(ColourFormula(FromQString("FirAfch(<U1>," + quoted + "[1])"), dictionary)),
             "fffffffpCCCCp" + QString(n + 3, QLatin1Char('F')) + "p");

    // The working folder belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    QVERIFY(QDir().mkpath(QStringLiteral("C:/resp")));
    QFile file(QStringLiteral("C:/resp/r.dtn"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Nothing was written, so the file is empty. It still counts as readable below, which shows
    // that its contents are not examined.
    file.close();
    QVERIFY(IsReadableDtnReference(u"\"C:/resp/r.dtn\""));
    QVERIFY(!IsReadableDtnReference(u"\"C:/resp/q.dtn\""));
    // An existing folder is not a file reference, and neither is the bare drive in the next check.
    QVERIFY(!IsReadableDtnReference(u"\"C:/resp\""));
    QVERIFY(!IsReadableDtnReference(u"\"C:\""));
    QVERIFY(QDir::setCurrent(previous));
}

void EditorTest::overlayColoursInTheField() {
    const CFormulaDictionary dictionary = ThreeChannels();
    CMyRichEdit field;
    field.SetText(u"<pi>+<PI>");
    field.ColourFormula(dictionary);
    // Positions 1, 4 and 6 fall inside "<pi>", on "+" and inside "<PI>": constant, operator and
    // fault. The colours are written out as numbers, so a change of the palette shows up here.
    QCOMPARE(field.ColourAt(1), QColor(100, 100, 200));
    QCOMPARE(field.ColourAt(4), QColor(0, 120, 70));
    QCOMPARE(field.ColourAt(6), QColor(255, 40, 40));
    QCOMPARE(field.Text(), std::u16string(u"<pi>+<PI>"));
    // Colouring must not enter the undo history, or undo would step through recolourings instead
    // of the user's edits.
    QVERIFY(!field.document()->isUndoAvailable());

    field.ColourWhole(kFaultyColour);
    // The first and last of the nine characters are probed to show that the single colour replaced
    // the token colours over the full width.
    QCOMPARE(field.ColourAt(0), QColor(255, 100, 100));
    QCOMPARE(field.ColourAt(8), QColor(255, 100, 100));
}

void EditorTest::insertionReplacesSelection() {
    CMyRichEdit field;
    field.SetText(u"1+2*3");
    QTextCursor cursor = field.textCursor();
    cursor.setPosition(2);
    // Moving with KeepAnchor selects positions 2 to 5, the text "2*3". The field sees the
    // selection only after setTextCursor, since textCursor() hands out a copy.
    cursor.setPosition(5, QTextCursor::KeepAnchor);
    field.setTextCursor(cursor);
    field.OnCommand(32887);  // Max( )
    QCOMPARE(field.Text(), std::u16string(u"1+Max( , )"));
    // The cursor goes behind the inserted text: 2 characters kept plus the 8 of "Max( , )" give
    // 10. The four characters of "<pi>" then move it to 14.
    QCOMPARE(field.textCursor().position(), 10);
    QVERIFY(!field.textCursor().hasSelection());

    field.OnCommand(32869);  // pi
    QCOMPARE(field.Text(), std::u16string(u"1+Max( , )<pi>"));
    QCOMPARE(field.textCursor().position(), 14);

    cursor = field.textCursor();
    cursor.setPosition(0);
    field.setTextCursor(cursor);
    field.OnCommand(32868);  // R inserts the form that compiles
    QCOMPARE(field.Text(), std::u16string(u"<r>1+Max( , )<pi>"));
    QCOMPARE(field.textCursor().position(), 3);
    // The cursor stands at 3, behind "<r>", and "FmGen( , , )" is 12 characters long, hence the
    // first 15 characters. The inserted spelling differs from the menu title "FMGen( )".
    field.OnCommand(32932);
    QCOMPARE(field.Text().substr(0, 15), std::u16string(u"<r>FmGen( , , )"));
}

void EditorTest::channelItemsFollowTheTable() {
    CMyRichEdit field;
    field.BuildInsertionMenu(ThreeChannels());
    QVERIFY(field.MenuEnabled());
    QMenu* channels = Submenu(field.InsertionMenu(), QStringLiteral("Каналы"));
    QVERIFY(channels != nullptr);
    const QList<QAction*> items = channels->actions();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0]->text(), QStringLiteral("U1"));
    QCOMPARE(items[1]->text(), QStringLiteral("Ток фазы A"));
    for (int i = 0; i < 3; ++i) {
        // Channel commands are numbered from 1050 by position in the table, so OnCommand can find
        // the channel again from the id alone.
        QCOMPARE(items[i]->data().toInt(), 1050 + i);
    }
    // The item shows the bare name but inserts it in angle brackets, the form in which a formula
    // refers to a channel.
    items[1]->trigger();
    QCOMPARE(field.Text(), std::u16string(u"<Ток фазы A>"));

    // Building the menu again replaces the old channel items instead of adding to them, and
    // command 1050 then no longer refers to a channel.
    CFormulaDictionary empty;
    field.BuildInsertionMenu(empty);
    QCOMPARE(Submenu(field.InsertionMenu(), QStringLiteral("Каналы"))->actions().size(), 0);
    field.OnCommand(1050);  // no channel at that position: nothing happens
    QCOMPARE(field.Text(), std::u16string(u"<Ток фазы A>"));
}

// The popup's structure: titles, separators and ids in menu order.
void EditorTest::menuLayout() {
    CMyRichEdit field;
    field.BuildInsertionMenu(CFormulaDictionary());
    // Turns one menu level into a single line: "-" for a separator, ">" and the title for a
    // submenu, id and title for an item. Separators are tested first because they carry neither id
    // nor submenu.
    const auto describe = [](QMenu* menu) {
        QStringList rows;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) {
                rows << QStringLiteral("-");
            } else if (action->menu() != nullptr) {
                rows << QStringLiteral(">") + action->text();
            } else {
                rows << QStringLiteral("%1 %2").arg(action->data().toInt()).arg(action->text());
            }
        }
        return rows.join(QLatin1Char('|'));
    };
    QMenu* top = field.InsertionMenu();
    QCOMPARE(describe(top), QStringLiteral(">Каналы|>Константы|>Операции|>Мат. функции|>Измер. функции|>Фильтры|"
                                           ">Генераторы|-|32915 Вырезать|32916 Копировать|32917 Вставить|"
                                           "32918 Удалить|-|32919 Выделить все|-|32920 Сохранить формулу|"
                                           "32921 Загрузить формулу"));
    QCOMPARE(describe(Submenu(top, QStringLiteral("Константы"))),
             QStringLiteral("32861 time|32862 g|32863 e|32864 k|32865 me|32866 mp|32867 c|32868 R|32870 exp|"
                            "32869 pi"));
    // In "32937 ||-" the first bar is the item's own title, the second joins the rows and "-" is a
    // separator. The title "--" cannot be mistaken for one, because item rows start with their id.
    QCOMPARE(describe(Submenu(top, QStringLiteral("Операции"))),
             QStringLiteral("32860 +|32871 --|32872 *|32873 /|32876 %|32877 ^|-|32878 !|32937 ||-|"
                            "32874 Greater( )|32875 Equal( )|32940 Equal3()"));
    QCOMPARE(describe(Submenu(top, QStringLiteral("Мат. функции"))),
             QStringLiteral("32879 Ln( )|32880 Lg( )|32881 Exp( )|32882 Sqr( )|32883 Sqrt( )|-|32859 Sin( )|"
                            "32884 Cos( )|32885 Atan( )"));
    // Eleven joining bars stand for twelve rows, separators included.
    QCOMPARE(describe(Submenu(top, QStringLiteral("Измер. функции"))).count(QLatin1Char('|')), 11);
    QMenu* filters = Submenu(top, QStringLiteral("Фильтры"));
    QCOMPARE(describe(filters), QStringLiteral(">КИХ|32913 FirInteg( )|32914 Geterodin( )"));
    QMenu* fir = Submenu(filters, QStringLiteral("КИХ"));
    QCOMPARE(describe(fir), QStringLiteral("32896 Firl( )|32897 Firh( )|32898 Firbp( )|32899 Firbs( )|-|"
                                           "32900 Firbsin( )|32901 Firbcos( )|-|32935 FirAfch( )|-|"
                                           ">Общая вибрация|>Локальная вибрация"));
    QCOMPARE(Submenu(fir, QStringLiteral("Общая вибрация"))->actions().size(), 9);
    QCOMPARE(describe(Submenu(fir, QStringLiteral("Локальная вибрация"))),
             QStringLiteral("32911 Firwh( )|32912 Firfh( )"));
    QMenu* generators = Submenu(top, QStringLiteral("Генераторы"));
    QCOMPARE(describe(generators), QStringLiteral(">Шум|>РадиоИмпульсы|32926 SinGen( )|32927 TriGen( )|"
                                                  "32928 PwlGen( )|32929 PulseGen( )|32930 StepGen( )|"
                                                  "32931 AMGen( )|32932 FMGen( )"));
    QCOMPARE(describe(Submenu(generators, QStringLiteral("Шум"))),
             QStringLiteral("32922 whitenoise|32923 NoiseP( )|32924 NoiseD( )|32925 NoiseB( )"));
    QCOMPARE(Submenu(generators, QStringLiteral("РадиоИмпульсы"))->actions().size(), 5);

    // Every insertion item inserts its text; the count of items with a text is the table's.
    int inserting = 0;
    // The comparison adds 0 or 1, so commands without a text of their own, such as 32915, are not
    // counted.
    for (const MenuRow& row : InsertionMenuRows()) {
        inserting += row.kind == MenuRowKind::Item && !row.inserted.empty();
    }
    QCOMPARE(inserting, 77);
    QCOMPARE(QString::fromStdU16String(std::u16string(InsertedText(32929))), QStringLiteral("PulseGen( , , , , , , )"));
    QVERIFY(InsertedText(32915).empty());
}

void EditorTest::menuOnlyOnTheFormulaField() {
    QWidget window;
    // Both fields are children of the window, which deletes them. Only the second one gets a menu,
    // so the first must ignore both ways of asking for it.
    auto* name = new CMyRichEdit(CMyRichEdit::Lines::Single, &window);
    auto* formula = new CMyRichEdit(CMyRichEdit::Lines::Single, &window);
    name->setGeometry(0, 0, 100, 21);
    formula->setGeometry(0, 30, 200, 21);
    formula->BuildInsertionMenu(ThreeChannels());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(name->viewport(), Qt::RightButton, {}, QPoint(10, 10));
    // The keyboard path is sent as an event of its own, because a synthetic mouse click does not
    // cover the menu key.
    QContextMenuEvent keyboardMenu(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                   name->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(name->viewport(), &keyboardMenu);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    // A right click sets the shared counter to the number of the clicked field, even where no menu
    // opens.
    QCOMPARE(CMyRichEdit::InstanceCounter(), name->InstanceNumber());

    QTest::mouseClick(formula->viewport(), Qt::RightButton, {}, QPoint(10, 10));
    // Waits in the event loop, since the popup need not be visible as soon as the click returns.
    QTRY_VERIFY(formula->InsertionMenu()->isVisible());
    // The popup opens 8 pixels below the click point, in screen coordinates.
    const QPoint expected = formula->viewport()->mapToGlobal(QPoint(10, 10)) + QPoint(0, 8);
    QCOMPARE(formula->InsertionMenu()->pos(), expected);
    QCOMPARE(CMyRichEdit::InstanceCounter(), formula->InstanceNumber());
    // An open popup keeps grabbing input, so it is closed before the window goes away.
    formula->InsertionMenu()->close();
}

void EditorTest::clipboardAndSelectionCommands() {
    CMyRichEdit field;
    field.SetText(u"Sin(<U1>)*2");
    field.OnCommand(32919);
    QCOMPARE(field.textCursor().selectedText(), QStringLiteral("Sin(<U1>)*2"));

    QTextCursor cursor = field.textCursor();
    // "Sin(<U1>)" takes positions 0 to 8, so 9 to 11 selects the trailing "*2".
    cursor.setPosition(9);
    cursor.setPosition(11, QTextCursor::KeepAnchor);
    field.setTextCursor(cursor);
    field.OnCommand(32915);  // cut
    QCOMPARE(field.Text(), std::u16string(u"Sin(<U1>)"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("*2"));

    // The cursor is tied to the document and follows its edits, so it can be moved again after the
    // cut without being fetched anew.
    cursor.setPosition(0);
    field.setTextCursor(cursor);
    field.OnCommand(32917);  // paste
    QCOMPARE(field.Text(), std::u16string(u"*2Sin(<U1>)"));

    cursor.setPosition(0);
    cursor.setPosition(2, QTextCursor::KeepAnchor);
    field.setTextCursor(cursor);
    field.OnCommand(32916);  // copy
    field.OnCommand(32918);  // delete
    QCOMPARE(field.Text(), std::u16string(u"Sin(<U1>)"));
    QCOMPARE(field.textCursor().position(), 0);
    // Delete removes the selection without touching the clipboard, which still holds the copied
    // text.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("*2"));

    // A single-line field takes only the text before the first line break, so "second line" is
    // dropped and not joined on.
    QApplication::clipboard()->setText(QStringLiteral("+1\nsecond line"));
    field.moveCursor(QTextCursor::End);
    field.OnCommand(32917);
    QCOMPARE(field.Text(), std::u16string(u"Sin(<U1>)+1"));
}

void EditorTest::instanceCounter() {
    // The counter is shared by all fields of the process and earlier tests have already moved it,
    // so the expectations are relative to its present value.
    const int before = CMyRichEdit::InstanceCounter();
    CMyRichEdit first;
    CMyRichEdit second;
    QCOMPARE(first.InstanceNumber(), before);
    QCOMPARE(second.InstanceNumber(), before + 1);
    QCOMPARE(CMyRichEdit::InstanceCounter(), before + 2);
}

void EditorTest::textLimitAndSingleLine() {
    CMyRichEdit field;
    field.SetTextLimit(5);
    // The limit cuts text set by the program as well as typed text: "1234567" becomes "12345", and
    // the keys typed at the end are then refused.
    field.SetText(u"1234567");
    QCOMPARE(field.Text(), std::u16string(u"12345"));
    field.moveCursor(QTextCursor::End);
    QTest::keyClicks(&field, QStringLiteral("89"));
    QCOMPARE(field.Text(), std::u16string(u"12345"));

    // Enter is left to the window (its default button), not typed into a single-line field.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(&field, &enter);
    // An event left unaccepted is passed on to the parent, which is how it can reach a default
    // button.
    QVERIFY(!enter.isAccepted());
    QCOMPARE(field.Text(), std::u16string(u"12345"));
}

void EditorTest::syntaxReport() {
    const std::u16string log =
        u"\nОшибка при математической обработке: 1Внутренняя функция выражения: ln,\nКод ошибки: -7";
    SyntaxReport accepted = MakeSyntaxReport(u"ln(<U1>)", true, log, true);
    // The fixed text before the formula is 28 characters long and "ln(<U1>)" adds 8, which gives
    // 36 here and the run from 28 to 36 below.
    QCOMPARE(accepted.text.substr(0, 36), std::u16string(u"Синтаксис формулы проверен: ln(<U1>)"));
    QVERIFY(accepted.text.find(u"\n----------------------------------------- Найденные во всех формулах ошибки "
                               u"---------------------------------------\nОшибка при") != std::u16string::npos);
    QVERIFY(accepted.nameColour == kAcceptedColour);
    // Formula, math error title, inner function title and error code title, in the order in which
    // MakeSyntaxReport searches for them.
    QCOMPARE(accepted.runs.size(), std::size_t(4));
    QVERIFY((accepted.runs[0] == ReportRun{28, 36, kAcceptedColour, true}));
    QCOMPARE(accepted.text.substr(accepted.runs[1].begin, accepted.runs[1].end - accepted.runs[1].begin),
             std::u16string(kMathErrorTitle));
    QVERIFY(accepted.runs[1].colour == kFaultyColour);
    QVERIFY(accepted.runs[3].colour == (Rgb{0, 0, 0}));

    const SyntaxReport plain = MakeSyntaxReport(u"1", true, u"", true);
    QCOMPARE(plain.text, std::u16string(u"Синтаксис формулы проверен: 1"));
    const SyntaxReport faulty = MakeSyntaxReport(u"1+", false, u"", true);
    QCOMPARE(faulty.text, std::u16string(u"Ошибка ввода выражения либо формула печатается: 1+"));
    QVERIFY(faulty.nameColour == kFaultyColour);
    // The faulty text has 48 characters before the formula, and "1+" ends at 50.
    QVERIFY((faulty.runs.front() == ReportRun{48, 50, kFaultyColour, true}));
    // No runs for an empty formula, even with highlighting on and titles in the log; the next
    // check has a formula but highlighting off.
    QVERIFY(MakeSyntaxReport(u"", false, log, true).runs.empty());
    QVERIFY(MakeSyntaxReport(u"1", false, log, false).runs.empty());
    // The "%s" brought in as the second text is not replaced, and the third one in the pattern
    // stays because only two are filled.
    QCOMPARE(FormatTwo(u"a%sb%sc%s", u"X", u"%s"), std::u16string(u"aXb%sc%s"));

    // In the report box a line break is one position, as the runs count it.
    CMyRichEdit box(CMyRichEdit::Lines::Multi);
    box.SetText(accepted.text);
    std::vector<TextRun> runs;
    for (const ReportRun& run : accepted.runs) {
        runs.push_back({run.begin, run.end, run.colour, run.bold});
    }
    box.SetRuns(runs);
    // Two line breaks precede this title and three precede the error code title. Counting a break
    // as two positions would shift both probes.
    const int title = static_cast<int>(accepted.runs[1].begin);
    QVERIFY(box.BoldAt(title));
    QCOMPARE(box.ColourAt(title), QColor(255, 100, 100));
    QVERIFY(box.BoldAt(static_cast<int>(accepted.runs[3].begin)));
    QVERIFY(!box.BoldAt(0));
}

// Supplies main() with a QApplication, which the widgets need. The class is declared in a source
// file, so its moc output has to be included after it.
QTEST_MAIN(EditorTest)
#include "EditorTest.moc"
