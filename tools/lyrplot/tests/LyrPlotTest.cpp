// lyrplot from each input kind to a PNG of the asked size, and its messages for bad input.
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>
#include <sstream>

#include "platform/sound/Sound.h"
#include "tools/lyrcalc/LyrCalc.h"
#include "tools/lyrplot/LyrPlot.h"

using namespace lyr::lyrplot;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the whole program in this process, with string streams in place of the console, so a test
// can check the exit status and both texts.
Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = Main(args, out, err);
    return {status, out.str(), err.str()};
}

// QVERIFY returns only from this helper when the file can't be opened; the calling test is marked
// failed but goes on to its next line.
void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

// Each test writes its input into one temporary directory, runs lyrplot on it and reads the PNG
// back to check its size. The pixels are not compared, so a change in drawing alone doesn't fail
// here.
class LyrPlotTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so no test runs without a
    // usable directory.
    void init() { QVERIFY(m_dir.isValid()); }
    void csvColumnsAndRates();
    void fromLyrcalcCsv();
    void fromFloat32();
    void fromASoundFile();
    void straightFromAFormula();
    void badInput_data();
    void badInput();

private:
    std::string Path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }
    // Shared by all tests and removed with the object; files stay from one test to the next, so
    // each test uses its own file names.
    QTemporaryDir m_dir;
};

void LyrPlotTest::csvColumnsAndRates() {
    // The time column gives no channel of its own, and B's empty cells are left out rather than
    // read as 0. The rate argument of 1.0 must not show up in the results, since the times decide.
    const auto parsed = ParseCsv("time,A,B\n0.0,1,5\n0.1,2,\n0.2,3,7\n0.3,4,\n", 1.0, "x.csv");
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->size(), std::size_t(2));
    QCOMPARE((*parsed)[0].name, std::string("A"));
    QCOMPARE((*parsed)[0].samples, (std::vector<float>{1, 2, 3, 4}));
    // Four cells from 0.0 to 0.3 s span three intervals, 0.3 / 3 = 0.1 s each, hence 10 Hz. The
    // tolerance is there because decimal times such as 0.1 have no exact binary value.
    QVERIFY(std::fabs((*parsed)[0].rate - 10.0) < 1e-9);
    QCOMPARE((*parsed)[1].samples, (std::vector<float>{5, 7}));  // every second row: half the rate
    QVERIFY(std::fabs((*parsed)[1].rate - 5.0) < 1e-9);

    // Covers a time header with units, a comma inside a quoted cell and doubled quotes standing
    // for one. Only the last bracket pair becomes the units; the rest of the cell stays in the
    // name.
    const auto quoted =
        ParseCsv("time [s],\"F1: Max(<U1>, 0.5) [mV]\",\"say \"\"hi\"\"\"\n0,1,2\n0.5,3,4\n", 1.0, "q.csv");
    QVERIFY(quoted.ok());
    QCOMPARE(quoted->size(), std::size_t(2));
    QCOMPARE(quoted->at(0).name, std::string("F1: Max(<U1>, 0.5)"));
    QCOMPARE(quoted->at(0).units, std::string("mV"));
    QCOMPARE(quoted->at(1).name, std::string("say \"hi\""));
    QCOMPARE(quoted->at(1).samples, (std::vector<float>{2, 4}));
    QVERIFY(std::fabs(quoted->at(0).rate - 2.0) < 1e-9);

    // The first line is already a number, so it must count as a sample and not be taken for a
    // header. The last row ends in \r\n, which must not spoil the 5.
    const auto untimed = ParseCsv("3\n4\n5\r\n", 100.0, "y.csv");  // no header, no time column
    QVERIFY(untimed.ok());
    QCOMPARE(untimed->at(0).samples.size(), std::size_t(3));
    QCOMPARE(untimed->at(0).rate, 100.0);
}

void LyrPlotTest::fromLyrcalcCsv() {
    const std::string csv = Path("run.csv");
    std::ostringstream out, err;
    // Feeds lyrplot what lyrcalc really writes, so a change to the CSV format on either side shows
    // up here.
    QCOMPARE(
        lyr::lyrcalc::Main(
            {"run", "-f", "<U1>*2", "-f", "SinGen(5)", "--seconds", "1", "--tick-rate", "1e9", "-o", csv}, out, err),
        0);
    // Without -o the image is expected beside the input with the extension changed: run.csv gives
    // run.png. The title checks that non-ASCII text is accepted.
    const Outcome plotted = Run({csv, "--size", "640x300", "--title", "Две формулы"});
    QCOMPARE(plotted.status, 0);
    const QImage image(QString::fromStdString(Path("run.png")));
    QCOMPARE(image.size(), QSize(640, 300));
    QVERIFY(plotted.out.find("2 channels") != std::string::npos);
}

void LyrPlotTest::fromASoundFile() {
    lyr::sound::WriterOptions options;
    options.rate = 48000;
    options.channels = 2;
    options.labels = {{"Вход", "В"}, {"Выход", "м/с"}};
    auto writer = lyr::sound::SoundWriter::Create(Path("tap.wav"), options);
    QVERIFY(writer.ok());
    // Interleaved frames: 4800 frames of 2 channels take 9600 floats, or 0.1 s at 48000 Hz. The
    // constant second channel would reveal samples landing in the wrong channel.
    std::vector<float> frames(2 * 4800);
    for (int i = 0; i < 4800; ++i) {
        frames[2 * i] = std::sin(i * 0.01f);
        frames[2 * i + 1] = 0.5f;
    }
    QVERIFY(writer->Write(frames.data(), 4800).ok());
    QVERIFY(writer->Close().ok());
    // The rate of 0.0 must be ignored, because a sound file carries its own.
    const auto loaded = LoadFile(Path("tap.wav"), 0.0);
    QVERIFY(loaded.ok());
    QCOMPARE(loaded->size(), std::size_t(2));
    QCOMPARE((*loaded)[0].name, std::string("Вход"));
    QCOMPARE((*loaded)[1].units, std::string("м/с"));
    QCOMPARE((*loaded)[0].rate, 48000.0);
    QCOMPARE((*loaded)[1].samples, std::vector<float>(4800, 0.5f));
    const Outcome plotted = Run({Path("tap.wav"), "--size", "500x300"});
    QCOMPARE(plotted.status, 0);
    QCOMPARE(QImage(QString::fromStdString(Path("tap.png"))).size(), QSize(500, 300));
    // The length is given because the literal holds zero bytes, which would otherwise end the
    // string early.
    WriteBytes(QString::fromStdString(Path("broken.wav")), QByteArray("RIFF\x10\0\0\0WAVEjunk", 16));
    const Outcome broken = Run({Path("broken.wav")});
    QCOMPARE(broken.status, 1);
    QVERIFY(broken.err.find("broken.wav") != std::string::npos);
}

void LyrPlotTest::fromFloat32() {
    QByteArray bytes;
    // Appends each float as it lies in memory, which matches the little-endian input format only
    // on a little-endian host. The 2000 samples make 2 s at 1000 Hz.
    for (int i = 0; i < 2000; ++i) {
        const float v = std::sin(i * 0.05f);
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    WriteBytes(QString::fromStdString(Path("raw.f32")), bytes);
    QCOMPARE(Run({Path("raw.f32"), "--rate", "1000", "-o", Path("raw-time.png")}).status, 0);
    // No --size was given, so this pins the default of 1000 by 400.
    QCOMPARE(QImage(QString::fromStdString(Path("raw-time.png"))).size(), QSize(1000, 400));
    QCOMPARE(
        Run({Path("raw.f32"), "--rate", "1000", "--spectrum", "--size", "300x200", "-o", Path("raw-spec.png")}).status,
        0);
    QCOMPARE(QImage(QString::fromStdString(Path("raw-spec.png"))).size(), QSize(300, 200));
}

// Mixes --formula and -f in one command to check that both spellings are accepted; there is no
// input file, so -o names the image.
void LyrPlotTest::straightFromAFormula() {
    const Outcome plotted = Run({"--formula", "<U1>*2", "-f", "Firl(<U2>, 60)", "--seconds", "0.5", "--tick-rate",
                                 "1e9", "--span", "0.2", "--range", "-3:3", "-o", Path("formula.png")});
    QCOMPARE(plotted.status, 0);
    QCOMPARE(QImage(QString::fromStdString(Path("formula.png"))).size(), QSize(1000, 400));
}

// Each row holds the arguments, the expected status and a part of the error text. The rows with
// a.csv and a.f32 expect 2, not 1, although the tests create no such files: the options must be
// checked before a file is opened.
void LyrPlotTest::badInput_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing") << QStringList{} << 2 << "nothing to plot";
    QTest::newRow("missing file") << QStringList{"/nonexistent/x.csv"} << 1 << "/nonexistent/x.csv: cannot be opened";
    QTest::newRow("f32 without rate") << QStringList{"a.f32"} << 2 << "give --rate HZ";
    QTest::newRow("bad size") << QStringList{"a.csv", "--size", "10x10"} << 2 << "option --size";
    QTest::newRow("bad range") << QStringList{"a.csv", "--range", "3:1"} << 2 << "option --range";
    QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << "unknown option '--colour'";
    QTest::newRow("text in a cell") << QStringList{"@bad.csv"} << 1 << "line 3, column 2: 'x' is not a number";
    QTest::newRow("odd f32") << QStringList{"@odd.f32", "--rate", "10"} << 1
                             << "5 bytes is not a whole number of float32 samples";
    QTest::newRow("failing formula") << QStringList{"-f", "<nope>", "--tick-rate", "1e9"} << 1 << "<nope>";
}

void LyrPlotTest::badInput() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    WriteBytes(m_dir.filePath(QStringLiteral("bad.csv")), "time,A\n0,1\n0.1,x\n");
    WriteBytes(m_dir.filePath(QStringLiteral("odd.f32")), QByteArray(5, '\0'));
    std::vector<std::string> list;
    for (const QString& a : args) {
        // A leading @ marks a file in the temporary directory: @bad.csv becomes the full path of
        // bad.csv. Other arguments pass unchanged.
        list.push_back(a.startsWith('@') ? Path(a.mid(1).toLatin1().constData()) : a.toStdString());
    }
    const Outcome outcome = Run(list);
    QCOMPARE(outcome.status, status);
    QVERIFY2(outcome.err.find(message.toStdString()) != std::string::npos, outcome.err.c_str());
    QVERIFY(outcome.err.starts_with("lyrplot: "));
}

// Supplies main(), which runs the private slots. The .moc include after it is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(LyrPlotTest)
#include "LyrPlotTest.moc"
