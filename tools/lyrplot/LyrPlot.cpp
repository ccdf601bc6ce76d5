/*
 * Draws channels of samples from files and formulas into one PNG picture, using Qt without a
 * display. Main parses the arguments, loads the files in the order given and then runs the
 * formulas through lyrcalc; both kinds of source end up as Channel values with a name, units,
 * rate, start time and float samples. Each channel becomes a PlotTrace, and PaintPlot draws them
 * all over one common time span. Failures travel as Error results, and the first one ends the run
 * before anything is drawn. A GUI application must exist before text is painted, so Main calls
 * EnsureGuiApplication between loading and drawing.
 */
#include "tools/lyrplot/LyrPlot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>

#include "platform/cli/Cli.h"
#include "platform/sound/Sound.h"
#include "suite/widgets/PlotView.h"
#include "tools/lyrcalc/LyrCalc.h"

namespace lyr::lyrplot {
namespace {

constexpr const char* kProgram = "lyrplot";
// Pixels taken from the top only when there is a title; a picture 400 high then leaves rows 24 to
// 399 for the plot.
constexpr int kTitleHeight = 24;

// The defaults and limits named here are repeated in Options and ParseArguments, so a change to
// one needs the same change in the other.
const char kUsage[] =
    "usage: lyrplot [FILE]... [--formula F]... [options]\n"
    "  Renders channels to a PNG without a display: the last seconds of each channel as\n"
    "  min/max envelopes over time (one lane per channel, in its units), or their spectra.\n"
    "  FILE.csv         a header line and rows of numbers; a first column named time gives\n"
    "                   the times (as lyrcalc run -o OUT.csv writes), one channel per column\n"
    "  FILE.f32         raw little-endian float32 samples at --rate HZ\n"
    "  FILE.wav         a sound file (WAV, RF64, W64, FLAC, ... as lyrserver tap, lyrcalc -o\n"
    "                   OUT.wav and usbdaqctl stream --wav write): every channel at the file's\n"
    "                   rate, named and in units as the file labels them\n"
    "  --formula F, -f F  run formula F over the simulated server (one slot each) and plot\n"
    "                   its output; with lyrcalc run's -c, --server-config, --start,\n"
    "                   --seconds and --tick-rate\n"
    "  -o OUT.png       output file; default: the first file with .png, else lyrplot.png\n"
    "  --size WxH       picture size in pixels (default 1000x400)\n"
    "  --span S         the last S seconds (default: everything)\n"
    "  --range MIN:MAX  fixed value axis (default: autoscaled per channel)\n"
    "  --spectrum       averaged spectra in dB (Hann window) instead of the time view\n"
    "  --title TEXT     a title line above the plot\n"
    "  --rate HZ        sampling rate of .f32 files and of CSV files without a time column\n"
    "  --help, --version\n"
    "exit status: 0 written, 1 a file could not be read or written or a formula failed,\n"
    "2 a bad command line.\n";

// Main picks a colour by channel index modulo the table size, so with six entries the seventh
// channel gets the first colour again.
const QColor kColours[] = {{200, 30, 30}, {30, 80, 200}, {20, 140, 60}, {150, 90, 20}, {120, 40, 160}, {0, 130, 140}};

// Spaces go from both ends, but carriage returns only from the back, where a file with CRLF line
// ends leaves them. Tabs stay.
std::string Trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    return std::string(text);
}

// One CSV line's cells: a cell in double quotes may hold commas, and "" stands for a quote.
std::vector<std::string> SplitFields(std::string_view line) {
    // Starting with one empty cell means that even an empty line gives one field, and "a," gives
    // two, the second empty. Callers rely on this when they read the first cell without a check.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one. Inside quotes, x""y
            // becomes x"y, and the extra step over the second quote keeps it from ending the
            // quoted part.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            // Quoting may begin in the middle of a cell and adds no character itself: ab"c,d"
            // gives the single cell abc,d.
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    // Trimming comes after the quotes are gone, so blanks just inside them are removed as well.
    for (std::string& field : fields) {
        field = Trim(field);
    }
    return fields;
}

// "NAME [UNITS]" as a header cell gives the channel's units.
void SplitUnits(const std::string& cell, std::string* name, std::string* units) {
    // The last " [" counts, so "Force [raw] [N]" is named "Force [raw]" with units N. The length
    // leaves out the two opening characters and the closing bracket: "Force [N]" has 9 characters
    // with the opening at 5, and 9 - 5 - 3 = 1 is left for the units.
    const std::size_t open = cell.rfind(" [");
    if (!cell.empty() && cell.back() == ']' && open != std::string::npos) {
        *name = cell.substr(0, open);
        *units = cell.substr(open + 2, cell.size() - open - 3);
    } else {
        *name = cell;
        units->clear();
    }
}

// The whole text must be one finite number: "1.5x", an empty cell, "inf" and "nan" are refused.
// from_chars ignores the locale, so the decimal sign is a dot. After a refusal *value may still
// have been changed ("1.5x" leaves 1.5), so callers must go by the result.
bool ParseNumber(const std::string& text, double* value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end && std::isfinite(*value);
}

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
// UTF-8 names would give where char is signed.
bool IsTimeName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "time" || name == "t";
}

// The median keeps a few gaps from spoiling the rate: steps of 0.1, 0.1, 5 and 0.1 give 0.1, where
// the mean would be 1.325. An even count takes the upper of the two middle steps. Fewer than two
// times give 0, which ParseCsv reads as no usable step.
double MedianStep(std::vector<double> times) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        steps.push_back(times[i] - times[i - 1]);
    }
    if (steps.empty()) {
        return 0.0;
    }
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    return steps[steps.size() / 2];
}

Result<std::string> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Error(ErrorCode::NotFound, path + ": cannot be opened");
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return Error(ErrorCode::Io, path + ": cannot be read");
    }
    return bytes;
}

// The length is tested first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. Case matters.
bool EndsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What the command line asked for. rangeMin and rangeMax count only when fixedRange is set, and
// run is used only when it holds at least one formula.
struct Options {
    std::vector<std::string> files;
    lyrcalc::RunOptions run;
    std::string output;
    int width = 1000;
    int height = 400;
    double span = 0.0;  // 0: everything
    bool spectrum = false;
    bool fixedRange = false;
    double rangeMin = 0.0, rangeMax = 0.0;
    std::string title;
    double rate = 0.0;  // 0: not given
};

// Parses the command line; an Error's reason is the whole message, option included.
Result<Options> ParseArguments(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument by moving the loop's own index, so the loop does not meet it
        // again as an option or a file. The text is taken as it stands, even with a leading dash:
        // "--title -x" sets the title to "-x". The reference a still names the option afterwards.
        const auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) {
                return Error(ErrorCode::InvalidArgument, "option " + a + " needs a value");
            }
            return args[++i];
        };
        // Puts the option's name in front of ParseReal's reason; the message for a missing value
        // already has it from value().
        const auto real = [&](double min, double max) -> Result<double> {
            Result<std::string> text = value();
            if (!text) {
                return text.error();
            }
            Result<double> number = cli::ParseReal(*text, min, max);
            if (!number) {
                return Error(ErrorCode::InvalidArgument, "option " + a + ": " + number.error().reason);
            }
            return *number;
        };
// A macro because it must return from ParseArguments itself and leave var declared for the lines
// after it. For the same reason it cannot have a block of its own, and each use sits inside the
// braces of its branch.
#define LYR_TAKE(var, expr) \
    auto var = (expr);      \
    if (!var) {             \
        return var.error(); \
    }
        if (a == "-o") {
            LYR_TAKE(v, value());
            options.output = *v;
        } else if (a == "--size") {
            LYR_TAKE(v, value());
            const std::size_t x = v->find('x');
            const Result<std::int64_t> w = cli::ParseInteger(v->substr(0, x), 120, 8000);
            // Without an "x" the height borrows the width's result, so no substring is cut at a
            // position that does not exist; the test below then refuses the text. "1000x400" gives
            // 1000 and 400.
            const Result<std::int64_t> h = x == std::string::npos ? w : cli::ParseInteger(v->substr(x + 1), 80, 8000);
            if (x == std::string::npos || !w || !h) {
                return Error(ErrorCode::InvalidArgument,
                             "option --size: '" + cli::Escape(*v) + "' is not WIDTHxHEIGHT (120..8000 x 80..8000)");
            }
            options.width = static_cast<int>(*w);
            options.height = static_cast<int>(*h);
        } else if (a == "--span") {
            LYR_TAKE(v, real(1e-3, 1e7));
            options.span = *v;
        } else if (a == "--range") {
            LYR_TAKE(v, value());
            // The search starts at the second character, so MIN cannot be empty: ":5" finds no
            // separator and is refused, while "-5:5" splits into -5 and 5.
            const std::size_t colon = v->find(':', 1);
            const Result<double> lo = cli::ParseReal(v->substr(0, colon), -1e30, 1e30);
            const Result<double> hi =
                colon == std::string::npos ? lo : cli::ParseReal(v->substr(colon + 1), -1e30, 1e30);
            // The results are tested before they are read. Equal ends are refused too, so "3:3" is
            // an error and the axis has a height above zero.
            if (colon == std::string::npos || !lo || !hi || !(*hi > *lo)) {
                return Error(ErrorCode::InvalidArgument,
                             "option --range: '" + cli::Escape(*v) + "' is not MIN:MAX with MIN below MAX");
            }
            options.fixedRange = true;
            options.rangeMin = *lo;
            options.rangeMax = *hi;
        } else if (a == "--spectrum") {
            options.spectrum = true;
        } else if (a == "--title") {
            LYR_TAKE(v, value());
            options.title = *v;
        } else if (a == "--rate") {
            LYR_TAKE(v, real(1e-6, 1e9));
            options.rate = *v;
        } else if (a == "--formula" || a == "-f") {
            LYR_TAKE(v, value());
            options.run.formulas.push_back(*v);
        } else if (a == "-c") {
            LYR_TAKE(v, value());
            auto channel = lyrcalc::ParseChannelOption(*v);
            if (!channel) {
                return Error(ErrorCode::InvalidArgument, "option -c: " + channel.error().reason);
            }
            options.run.channels.push_back(std::move(*channel));
        } else if (a == "--server-config") {
            LYR_TAKE(v, value());
            std::string error;
            auto channels = server::SimServer::ParseConfigFile(*v, &error);
            if (!channels) {
                return Error(ErrorCode::InvalidArgument, "option --server-config: " + error);
            }
            // This replaces the list gathered so far: a -c before --server-config is dropped,
            // while one after it is added to the file's channels.
            options.run.channels = std::move(*channels);
        } else if (a == "--start") {
            LYR_TAKE(v, real(0.0, 1e8));
            options.run.start = *v;
        } else if (a == "--seconds") {
            LYR_TAKE(v, real(0.1, 3600.0));
            options.run.seconds = *v;
        } else if (a == "--tick-rate") {
            LYR_TAKE(v, real(1.0, 1e12));
            options.run.tickRate = *v;
        } else if (!a.empty() && a[0] == '-') {
            // A lone "-" ends up here as well, so it cannot stand for standard input; an empty
            // argument goes to the file list.
            return Error(ErrorCode::InvalidArgument, "unknown option '" + cli::Escape(a) + "'");
        } else {
            options.files.push_back(a);
        }
#undef LYR_TAKE
    }
    if (options.files.empty() && options.run.formulas.empty()) {
        return Error(ErrorCode::InvalidArgument, "nothing to plot: give a FILE or --formula F");
    }
    // Checked only once the whole line has been read, so --rate may come after the file it belongs
    // to.
    for (const std::string& file : options.files) {
        if (EndsWith(file, ".f32") && options.rate <= 0.0) {
            return Error(ErrorCode::InvalidArgument, file + ": raw float32 samples carry no rate; give --rate HZ");
        }
    }
    if (options.output.empty()) {
        if (!options.files.empty()) {
            const std::string& first = options.files.front();
            // A dot counts as the start of an extension only after the last slash: "a/b.csv" gives
            // "a/b.png", but "run.1/data" gives "run.1/data.png", since its dot belongs to the
            // directory.
            const std::size_t dot = first.find_last_of('.');
            const std::size_t slash = first.find_last_of('/');
            options.output =
                (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? first.substr(0, dot)
                                                                                         : first) +
                ".png";
        } else {
            options.output = "lyrplot.png";
        }
    }
    return options;
}

}  // namespace

// Every channel of a sound file, with the file's labels where it carries them.
Result<std::vector<Channel>> LoadSoundFile(const std::string& path) {
    auto reader = sound::SoundReader::Open(path);
    if (!reader) return reader.error();
    const sound::SoundInfo info = reader->Info();
    // The rate is what places samples in time. LoadFile does not hand --rate on to this function,
    // so that option cannot make up for a missing one.
    if (info.rate <= 0.0) return Error(ErrorCode::Format, path + ": the file gives no sampling rate");
    if (info.frames <= 0) return Error(ErrorCode::Format, path + ": no samples");
    std::vector<Channel> channels;
    for (int c = 0; c < info.channels; ++c) {
        // Each channel is read in a pass of its own over all the frames, so the reader has to go
        // back to the start every time.
        if (Status s = reader->Seek(0); !s) return s.error();
        auto samples = reader->ReadChannel(c, info.frames);
        if (!samples) return samples.error();
        Channel ch;
        ch.rate = info.rate;
        ch.samples = std::move(*samples);
        // There may be fewer labels than channels. A channel without a label, or with an empty
        // name in it, is called "channel N", counting from 1.
        if (static_cast<std::size_t>(c) < info.labels.size()) {
            ch.name = info.labels[static_cast<std::size_t>(c)].name;
            ch.units = info.labels[static_cast<std::size_t>(c)].units;
        }
        if (ch.name.empty()) ch.name = "channel " + std::to_string(c + 1);
        channels.push_back(std::move(ch));
    }
    return channels;
}

bool IsSoundFile(const std::string& path) {
    for (const char* ext : {".wav", ".WAV", ".rf64", ".w64", ".flac", ".aiff", ".au", ".caf"})
        if (EndsWith(path, ext)) return true;
    return false;
}

// The extension alone picks the reader: sound files first, then .f32, and whatever is left is
// parsed as CSV. The contents are not looked at to decide.
Result<std::vector<Channel>> LoadFile(const std::string& path, double rate) {
    if (IsSoundFile(path)) return LoadSoundFile(path);
    Result<std::string> bytes = ReadFile(path);
    if (!bytes) {
        return bytes.error();
    }
    if (EndsWith(path, ".f32")) {
        const std::size_t slash = path.find_last_of('/');
        // The channel is named after the last part of the path, so "logs/a.f32" becomes "a.f32".
        Result<Channel> channel = ParseF32(*bytes, rate, path.substr(slash == std::string::npos ? 0 : slash + 1));
        if (!channel) {
            return channel.error();
        }
        return std::vector<Channel>{std::move(*channel)};
    }
    // A rate of 0 means that none was given. ParseCsv divides by the rate, so 1 Hz takes its place
    // and rows without times lie one second apart.
    return ParseCsv(*bytes, rate > 0.0 ? rate : 1.0, path);
}

namespace {

// Fonts need a GUI application; the offscreen platform needs no display.
void EnsureGuiApplication() {
    // Qt allows one application object per process, so one that the caller has already made is
    // kept and used.
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // Has to come before the application is constructed, which is when Qt chooses its platform.
    // The last argument replaces a value already in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QGuiApplication keeps references to argc and argv, so both must live as long as it does;
    // hence the statics.
    static int argc = 1;
    static char name[] = "lyrplot";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

}  // namespace

// Works in passes: cut the text into lines, settle the names from the first, sort the cells into
// columns, then work out each channel's rate and start. The first bad cell ends it with an error,
// and no partial result comes back. rate must be above zero, as it is used as a divisor.
Result<std::vector<Channel>> ParseCsv(std::string_view text, double rate, const std::string& source) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        std::string line = Trim(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        from = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(std::move(line));
    }
    // Blank lines at the end are dropped, so a file of nothing but line breaks counts as empty,
    // and lines[0] exists after the check below.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.empty()) {
        return Error(ErrorCode::Format, source + ": empty, no header or rows", 1);
    }
    std::vector<std::string> names = SplitFields(lines[0]);
    std::size_t firstRow = 1;
    double probe = 0.0;
    // The first cell alone decides whether there is a header: a first line of "0.5,2" is data, and
    // its columns are called "column 1" and "column 2".
    if (ParseNumber(names[0], &probe)) {  // no header: columns by number
        firstRow = 0;
        for (std::size_t c = 0; c < names.size(); ++c) {
            names[c] = "column " + std::to_string(c + 1);
        }
    }
    std::vector<std::string> units(names.size());
    for (std::size_t c = 0; c < names.size() && firstRow == 1; ++c) {
        // The cell is copied because SplitUnits writes the name back into names[c]; handed over by
        // reference, the text would be cut before the units were taken from it.
        SplitUnits(std::string(names[c]), &names[c], &units[c]);
    }
    // Only a header can announce a time column. The units are already split off here, which is
    // what lets "Time [s]" match.
    const bool timed = firstRow == 1 && IsTimeName(names[0]);
    const std::size_t firstData = timed ? 1 : 0;
    // A header of nothing but a time column stops here, so the subtraction below gives at least
    // one channel.
    if (names.size() <= firstData) {
        return Error(ErrorCode::Format, source + ": line 1: no channel column after the time column", 1);
    }
    std::vector<Channel> channels(names.size() - firstData);
    std::vector<std::vector<double>> times(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        channels[c].name = names[c + firstData];
        channels[c].units = units[c + firstData];
    }
    for (std::size_t row = firstRow; row < lines.size(); ++row) {
        if (lines[row].empty()) {
            continue;
        }
        const std::vector<std::string> fields = SplitFields(lines[row]);
        const long lineNumber = static_cast<long>(row + 1);
        // A row longer than the header has cells that belong to no channel. A shorter one is
        // accepted, and its missing cells count as empty.
        if (fields.size() > names.size()) {
            return Error(ErrorCode::Format,
                         source + ": line " + std::to_string(lineNumber) + ": more cells than the header has names",
                         lineNumber);
        }
        // Blank lines are skipped but still counted in row, so without a time column each one
        // leaves a gap of one step. At 10 Hz the third line after the header lies at 2 / 10 = 0.2
        // s. With a time column the parsed cell replaces this value.
        double t = static_cast<double>(row - firstRow) / rate;
        if (timed && !ParseNumber(fields[0], &t)) {
            return Error(ErrorCode::Format,
                         source + ": line " + std::to_string(lineNumber) + ": time '" + cli::Escape(fields[0]) +
                             "' is not a number",
                         lineNumber);
        }
        for (std::size_t c = firstData; c < fields.size(); ++c) {
            // An empty cell adds neither a sample nor a time, so the columns of one file may
            // differ in length and rate. With times 0, 1, 2 and 3 and cells only at 0 and 2, a
            // column's step is 2 s and its rate 0.5 Hz.
            if (fields[c].empty()) {
                continue;
            }
            double v = 0.0;
            if (!ParseNumber(fields[c], &v)) {
                return Error(ErrorCode::Format,
                             source + ": line " + std::to_string(lineNumber) + ", column " + std::to_string(c + 1) +
                                 ": '" + cli::Escape(fields[c]) + "' is not a number",
                             lineNumber);
            }
            // Samples and times grow together, so that the same index in both belongs to the same
            // cell.
            channels[c - firstData].samples.push_back(static_cast<float>(v));
            times[c - firstData].push_back(t);
        }
    }
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // Also makes sure that times[c].front() below has an element to read.
        if (channels[c].samples.empty()) {
            return Error(ErrorCode::Format, source + ": column '" + cli::Escape(channels[c].name) + "' has no samples");
        }
        // Times 0, 0.01 and 0.02 give a step of 0.01 and a rate of 100 Hz. A single sample, or
        // times that mostly repeat or fall, gives a step not above zero, and the rate passed in is
        // used instead of a division by it.
        const double step = timed ? MedianStep(times[c]) : 1.0 / rate;
        channels[c].rate = step > 0.0 ? 1.0 / step : rate;
        // Only the first time and the rate are kept. The channel carries no time for each sample,
        // so uneven spacing in the file is not passed on.
        channels[c].start = times[c].front();
    }
    return channels;
}

// Data that ends inside a sample is refused whole, without dropping the odd bytes. rate is stored
// unchecked; for .f32 files from the command line ParseArguments has already made sure that it is
// above zero.
Result<Channel> ParseF32(std::string_view bytes, double rate, const std::string& name) {
    if (bytes.size() % 4 != 0) {
        return Error(ErrorCode::Format,
                     name + ": " + std::to_string(bytes.size()) + " bytes is not a whole number of float32 samples");
    }
    if (bytes.empty()) {
        return Error(ErrorCode::Format, name + ": no samples");
    }
    Channel channel{name, {}, rate, 0.0, std::vector<float>(bytes.size() / 4)};
    for (std::size_t i = 0; i < channel.samples.size(); ++i) {
        // Putting the value together byte by byte gives the same result whatever the machine's
        // byte order. The bytes 00 00 80 3F become 0x3F800000, which is 1.0 as a float.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        // Copying the bits turns the integer into a float without reading memory through a pointer
        // of the wrong type.
        std::memcpy(&channel.samples[i], &bits, 4);
    }
    return channel;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Help and version are looked for among all the arguments before any parsing, so they win over
    // mistakes elsewhere: "--bogus --help" prints the usage and exits with 0.
    for (const std::string& a : args) {
        if (cli::IsHelp(a)) {
            out << kUsage;
            return cli::kExitOk;
        }
        if (cli::IsVersion(a)) {
            out << kProgram << " " << cli::kVersion << "\n";
            return cli::kExitOk;
        }
    }
    Result<Options> parsed = ParseArguments(args);
    if (!parsed) {
        err << kProgram << ": " << parsed.error().reason << "\n";
        return cli::kExitUsage;
    }
    const Options& options = *parsed;

    std::vector<Channel> channels;
    for (const std::string& file : options.files) {
        Result<std::vector<Channel>> loaded = LoadFile(file, options.rate);
        if (!loaded) {
            err << kProgram << ": " << loaded.error().reason << "\n";
            return cli::kExitFailure;
        }
        for (Channel& channel : *loaded) {
            channels.push_back(std::move(channel));
        }
    }
    if (!options.run.formulas.empty()) {
        // A copy, because options is const and keepSamples has to be set: the samples are moved
        // out of the result below.
        lyrcalc::RunOptions run = options.run;
        run.keepSamples = true;
        Result<lyrcalc::RunResult> result = lyrcalc::RunFormulas(run);
        if (!result) {
            err << kProgram << ": " << result.error().reason << "\n";
            return cli::kExitFailure;
        }
        for (lyrcalc::FormulaRun& formula : result->formulas) {
            // A rate of 10 * n means n samples to each tenth of a second, so n = 5 is plotted at
            // 50 Hz. The units stay empty, and the time axis begins at the run's start.
            channels.push_back({formula.outputName + " = " + formula.text,
                                {},
                                10.0 * formula.n,
                                run.start,
                                std::move(formula.samples)});
        }
    }

    EnsureGuiApplication();
    // traces owns the objects, and shown holds plain pointers to them for PaintPlot. Since each
    // trace is allocated on its own, those pointers stay valid while the vector grows.
    std::vector<std::unique_ptr<suite::PlotTrace>> traces;
    std::vector<const suite::PlotTrace*> shown;
    // Opposite infinities let the first trace set both ends of the time range.
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        Channel& channel = channels[c];
        // The history is given the channel's full sample count, because all the samples are
        // appended in one go.
        auto trace = std::make_unique<suite::PlotTrace>(
            suite::PlotTrace{QString::fromStdString(channel.name), QString(), kColours[c % std::size(kColours)],
                             suite::SampleHistory(channel.rate, channel.samples.size())});
        trace->history.Append(channel.start, channel.samples);
        first = std::min(first, trace->history.StartTime());
        last = std::max(last, trace->history.EndTime());
        shown.push_back(trace.get());
        traces.push_back(std::move(trace));
    }

    suite::PlotSettings settings;
    settings.mode = options.spectrum ? suite::PlotMode::Spectrum : suite::PlotMode::Time;
    // Without --span the view runs from the earliest start to the latest end: channels over 0..10
    // s and 5..20 s give 20 s. The floor of 1 ms, also the smallest --span accepted, keeps the
    // span from becoming zero.
    settings.spanSeconds = options.span > 0.0 ? options.span : std::max(last - first, 1e-3);
    if (options.fixedRange) {
        settings.autoScale = false;
        settings.fixedRanges = {{options.rangeMin, options.rangeMax}};
    }
    QImage image(options.width, options.height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QRect plotRect = image.rect();
    if (!options.title.empty()) {
        QFont font = painter.font();
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(30, 30, 30));
        painter.drawText(QRect(0, 0, options.width, kTitleHeight), Qt::AlignCenter,
                         QString::fromStdString(options.title));
        // Puts the plain font back; otherwise the title's bold face would carry over into the text
        // that PaintPlot draws.
        painter.setFont(QFont());
        plotRect.setTop(kTitleHeight);
    }
    std::vector<suite::ColumnEnvelope> columns;
    // One end time, the latest of all the traces, goes with the whole plot, so --span counts back
    // from there and not from each channel's own end.
    suite::PaintPlot(painter, plotRect, shown, settings, last, columns);
    // The painter has to let go of the image before it is saved.
    painter.end();
    // The format is given outright, so the file is a PNG whatever extension -o names.
    if (!image.save(QString::fromStdString(options.output), "PNG")) {
        err << kProgram << ": " << options.output << ": cannot be written\n";
        return cli::kExitFailure;
    }
    out << options.output << ": " << options.width << "x" << options.height << ", " << channels.size()
        << (channels.size() == 1 ? " channel" : " channels") << "\n";
    return cli::kExitOk;
}

}  // namespace lyr::lyrplot
