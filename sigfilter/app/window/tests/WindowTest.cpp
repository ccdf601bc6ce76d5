// The filter window on the offscreen platform over a core and a simulated server at 50 kHz.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QtTest>

#include <deque>
#include <memory>

#include "platform/server/SimServer.h"
#include "sigfilter/app/core/tests/test_channels.h"
#include "sigfilter/app/window/QuillonDlg.h"
#include "suite/appcore/MainQueue.h"
#include "suite/widgets/Horscalectrl1.h"

using namespace lyr;
using namespace lyr::sigfilter;

namespace {

// Answers the core's host calls with constants. Only `attach` varies: hostedWindowStartsHidden
// passes 0 and then expects the core to report Hosted(), while the other tests keep 1.
struct Host : app::FilterHostPort {
    int32_t attach = 1;
    int32_t AttachWindow() override { return attach; }
    int32_t DetachWindow() override { return 0; }
    int32_t GetCommandString(int32_t*, std::string*) override { return 1; }
    int32_t SendReply(int32_t, float*, int32_t) override { return 0; }
    bool HasPartner() const override { return false; }
    intptr_t SendCopyData(uint32_t, std::span<const std::byte>) override { return 0; }
};

// A program: server, core and window, the core's posts run from the event loop.
struct Program {
    // Builds each object before the one that refers to it: the server opens the control, the core
    // takes the control, the host and the queue, and the window takes the core. `host.attach` is
    // set before the core sees the host.
    explicit Program(int32_t attach = 1) {
        server::SimServer::Options o;
        o.clock = server::SimServer::ClockMode::RealTime;
        sim = std::make_unique<server::SimServer>(app::testing::Channels(50000.0f), o);
        control = std::make_unique<suite::CSrvctrl1>(sim->OpenControl());
        host.attach = attach;
        // The program's main queue: calls still queued when it goes are dropped.
        queue = std::make_unique<suite::appcore::MainQueue>();
        // The callback holds a plain pointer to the queue, so the core may post only while the
        // queue exists. The destructor therefore closes the core before it resets the queue.
        core = std::make_unique<app::FilterCore>(
            *control, host, [q = queue.get()](std::function<void()> task) { q->Post(std::move(task)); });
        // Closing the window here closes the core but leaves the event loop alone, since the loop
        // belongs to the test run.
        window = std::make_unique<CQuillonDlg>(*core, paths, [this] { (void)core->Close(); });
        options.noFile = true;
        options.idCaptureDelayMs = 50;
    }
    // The order matters: the core is closed, the tasks still queued are dropped, and then the
    // window goes while the core it refers to still exists. The remaining members follow in
    // reverse order of declaration, the core before the control and the server last.
    ~Program() {
        (void)core->Close();
        queue.reset();
        window.reset();
    }
    // A cell without an item reads as an empty text, so a comparison with QString() accepts both a
    // missing item and an empty one.
    QString Cell(int row, int column) const {
        auto* it = window->table()->item(row, column);
        return it ? it->text() : QString();
    }
    app::FilterImage Image() const { return core->Image(); }

    std::unique_ptr<server::SimServer> sim;
    std::unique_ptr<suite::CSrvctrl1> control;
    Host host;
    suite::CLyrpathctrl1 paths;
    app::CoreOptions options;
    std::unique_ptr<suite::appcore::MainQueue> queue;
    std::unique_ptr<app::FilterCore> core;
    std::unique_ptr<CQuillonDlg> window;
};

// Enters a text as a user would: the old content is selected so that the first key replaces it,
// and Return commits. Texts beyond ASCII go in through setText, which emits textChanged but not
// textEdited, so a handler of textEdited sees only the ASCII inputs.
void Type(QLineEdit* box, const QString& text) {
    box->setFocus();
    box->selectAll();
    bool ascii = true;
    for (QChar c : text) ascii = ascii && c.unicode() < 128;
    if (ascii)
        QTest::keyClicks(box, text);
    else
        box->setText(text);
    QTest::keyClick(box, Qt::Key_Return);
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void countBoxClamps() {
        Program p;
        p.window->Start(p.options);
        struct Case {
            const char* typed;
            int count;
        };
        // The cases share one window, so each starts from the previous count. 250 is held at 100,
        // and the 3 after it also shows that the table gives up rows again.
        for (const Case& c : {Case{"0", 1}, Case{"abc", 1}, Case{"250", 100}, Case{"3", 3}}) {
            Type(p.window->countBox(), c.typed);
            QCOMPARE(p.core->Count(), c.count);
            QCOMPARE(p.window->countBox()->text(), QString::number(c.count));
            QCOMPARE(p.window->table()->rowCount(), c.count);
        }
        QCOMPARE(p.window->windowTitle(), QString::fromUtf8("Фильтрация сигналов"));
        QCOMPARE(p.window->minimumSize(), QSize(200, 100));
        QCOMPARE(p.window->table()->columnCount(), 16);
        QCOMPARE(p.window->table()->horizontalHeaderItem(13)->text(), QString::fromUtf8("Время интегр., мс"));
    }

    // Column 6 switches the high-pass and column 7 edits its cut-off, which opens no editor while
    // the stage is off. The typed 3 Hz comes back as 5 Hz, although the chain's own lower end at
    // 50 kHz is 2 Hz, so this limit is applied above the chain.
    void cutoffBelowTheTableBandIsStoredAtItsEdge() {
        Program p;
        p.window->Start(p.options);
        Type(p.window->countBox(), "2");
        p.window->table()->ClickCell(0, 7);
        QVERIFY(!p.window->table()->numberBox()->isVisible());  // the high-pass is off
        p.window->table()->ClickCell(0, 6);
        QCOMPARE(p.Cell(0, 6), QString("+"));
        p.window->table()->ClickCell(0, 7);
        QVERIFY(p.window->table()->numberBox()->isVisible());
        Type(p.window->table()->numberBox(), "3");
        QVERIFY(!p.window->table()->numberBox()->isVisible());
        QCOMPARE(p.Image().highPassCutoff[0].get(), 5.0f);
        QCOMPARE(p.Cell(0, 7), QString("5.00"));
        QCOMPARE(p.Cell(0, 8), QString("12.00"));  // 2 poles
        QCOMPARE(p.Cell(1, 7), QString());         // off: empty
    }

    // Each call drops at most one character: "12a" gives "12". For "-" nothing remains after the
    // drop, and the empty text becomes "0".
    void numberBoxDropsWhatIsNotANumber() {
        QCOMPARE(FilterNumberText("12a"), QString("12"));
        QCOMPARE(FilterNumberText("1,5"), QString("1,5"));
        QCOMPARE(FilterNumberText("-"), QString("0"));
        QCOMPARE(FilterNumberText(""), QString("0"));
        QCOMPARE(FilterNumberText("2.5e"), QString("2.5"));
    }

    void hostCommandsDrawTheirRows() {
        Program p;
        p.window->Start(p.options);
        // The codes used here fit 10 * (row + 1) + field, with 0 for the count: 36 is row 2, field
        // 6, and 1000 is row 99, field 0. The cells are read without running the event loop, so
        // the drawing must be finished when OnCommand returns.
        p.core->OnCommand(0, 100.0);
        QCOMPARE(p.window->table()->rowCount(), 100);
        p.core->OnCommand(36, 1.0);
        QCOMPARE(p.Cell(2, 12), QString("+"));
        QVERIFY(!p.Cell(2, 13).isEmpty());
        p.core->OnCommand(1000, 2.0);
        QCOMPARE(p.Image().input[99].get(), 2);
        QCOMPARE(p.Cell(99, 3), QString("U2"));
        const app::FilterImage before = p.Image();
        // 1, 4 and 9 lie below the first row's codes, -5 is negative, and 1010 would be row 100,
        // one past the last. The bytewise comparison catches a change in any field of the image.
        for (int code : {1, 4, 9, -5, 1010}) p.core->OnCommand(code, 1.0);
        const app::FilterImage after = p.Image();
        QCOMPARE(std::memcmp(&before, &after, sizeof before), 0);
    }

    void referenceAndUnitOfTheMode() {
        Program p;
        p.window->Start(p.options);
        Type(p.window->countBox(), "1");
        p.core->SelectInput(0, 1);  // U1, м/с^2 with reference 0.0003
        // Mode 3 integrates the acceleration once, so the row must show a velocity unit with the
        // reference 0.00005 and not the input's own 0.0003.
        p.core->SetMode(0, 3);
        QCOMPARE(p.Cell(0, 14), QString::fromUtf8("мм/с"));
        QCOMPARE(p.Cell(0, 15), QString("0.00005"));
        QCOMPARE(p.Cell(0, 5), QString::fromUtf8("интегр. 1"));
    }

    void nameFollowsTheInputChosenInTheTable() {
        Program p;
        p.window->Start(p.options);
        Type(p.window->countBox(), "1");
        p.window->table()->ClickCell(0, 1);
        QVERIFY(p.window->table()->textBox()->isVisible());
        Type(p.window->table()->textBox(), QString::fromUtf8("Time фильтр"));
        QCOMPARE(p.Cell(0, 1), QString::fromUtf8("Time фильтр"));
        p.window->table()->ClickCell(0, 3);
        QComboBox* list = p.window->table()->dropDown();
        QVERIFY(list->isVisible());
        QCOMPARE(list->count(), p.control->GetChannelCount());
        // setCurrentIndex does not emit `activated`, which Qt keeps for a user's choice, so the
        // signal is emitted by hand to commit the selection.
        list->setCurrentIndex(2);
        emit list->activated(2);
        QVERIFY(!list->isVisible());
        QCOMPARE(p.Cell(0, 3), QString("U2"));
        QCOMPARE(p.Cell(0, 1), QString::fromUtf8("U2 фильтр"));
    }

    void hostedWindowStartsHidden() {
        Program p(0);
        // Start accounts for the first of the three show requests. The first show() below is the
        // second and is still held back; the next one reveals the window.
        p.window->Start(p.options);
        QVERIFY(p.core->Hosted());
        QVERIFY(!p.window->isVisible());
        p.window->show();
        QVERIFY(!p.window->isVisible());
        p.window->show();
        QVERIFY(p.window->isVisible());
    }

    // Several filters over the running server, for a look at the table: written to
    // build/screenshots/.
    void screenshotOfTheTable() {
        Program p;
        p.window->Start(p.options);
        Type(p.window->countBox(), "6");
        const struct {
            int input, mode;
            double hp, lp, env;
        } rows[] = {{1, 0, 0, 0, 0},    {1, 3, 5, 1000, 0}, {1, 4, 10, 12000, 100},
                    {2, 1, 0, 2000, 0}, {3, 3, 2, 0, 50},   {2, 0, 0, 0, 20}};
        // A zero in `hp`, `lp` or `env` leaves that stage off. The switch is set before its value,
        // as a user would do it in the table.
        for (int r = 0; r < 6; ++r) {
            p.core->SelectInput(r, rows[r].input);
            p.core->SetMode(r, rows[r].mode);
            if (rows[r].hp > 0)
                p.core->SetSwitch(r, app::Switch::HighPass, true),
                    p.core->SetCutoff(r, app::Switch::HighPass, rows[r].hp);
            if (rows[r].lp > 0)
                p.core->SetSwitch(r, app::Switch::LowPass, true),
                    p.core->SetCutoff(r, app::Switch::LowPass, rows[r].lp);
            if (rows[r].env > 0)
                p.core->SetSwitch(r, app::Switch::Envelope, true), p.core->SetEnvelopeTime(r, rows[r].env);
        }
        p.window->resize(1640, 300);
        QTest::qWait(2300);  // two level refreshes over the running data
        auto* bar = qobject_cast<suite::CHorscalectrl1*>(p.window->table()->cellWidget(1, 4));
        QVERIFY(bar);
        QVERIFY(bar->Value() > 0.5);  // U1: a 2.0 sine, RMS 1.41
        const QString dir = QString::fromUtf8(LYR_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        QVERIFY(p.window->grab().save(dir + "/sigfilter_table.png"));
        // An editor open over its cell: the number box of row 3's low-pass cut-off.
        p.window->table()->ClickCell(2, 10);
        QVERIFY(p.window->table()->numberBox()->isVisible());
        QVERIFY(p.window->grab().save(dir + "/sigfilter_editor.png"));
    }
};

// Supplies a main that runs each private slot as a test under a QApplication. The .moc include
// that follows is needed because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
