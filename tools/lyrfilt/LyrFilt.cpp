/*
 * Turns lyrfilt's arguments into Options and carries them out in one of two ways: printing the
 * designed chain, or filtering a file through it. ParseCommandLine yields either options or a text
 * with an exit code. RunSetup designs filter 0 in a FilterChain and prints the settings stored
 * back. RunFile refuses an output that is its own input, then drives FilterCycle::Pass over a
 * BlockPort: FilePort for raw float32, or SoundPort when RunSound takes over for sound files. A
 * port's Read returns only a count, so errors are kept in failure(), which the loops check after
 * each pass.
 */
#include "tools/lyrfilt/LyrFilt.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/cli/Cli.h"
#include "platform/sound/Sound.h"
#include "platform/text/TextUtf.h"
#include "platform/wdf/Endian.h"
#include "sigfilter/FilterCycle.h"
#include "sigfilter/FilterDesign.h"

namespace lyr::lyrfilt {
namespace {

using namespace lyr::sigfilter;

constexpr const char* kUsage =
    "usage: lyrfilt setup --fs FS [--mode M] [--lowpass HZ] [--highpass HZ] [--envelope MS]\n"
    "                     [--unit TEXT] [--max X] [--min Y] [--reference R]\n"
    "       lyrfilt run (the same options) --in FILE --out FILE [--block N]\n"
    "       lyrfilt --help | --version\n"
    "\n"
    "Runs the filter program's chain for one filter: DC blockers (modes 3 and 4), the mode\n"
    "stage, the scale, a second integrator (mode 4), then the optional low-pass, high-pass and\n"
    "RMS envelope, each stage rounding to single precision.\n"
    "\n"
    "Modes (--mode, default 0):\n"
    "  0  линейный   pass: the input unchanged\n"
    "  1  дифф. 1    first difference, scaled to a derivative: V becomes V/с, a *с is taken off\n"
    "  2  дифф. 2    second difference: V becomes V/с^2\n"
    "  3  интегр. 1  leaky integration after two DC blockers: м/с^2 becomes мм/с (x1000),\n"
    "                м/с becomes мм, g becomes мм/с (x9807), V becomes V*с\n"
    "  4  интегр. 2  double integration: м/с^2 becomes мм, g becomes мм, V becomes V*с^2\n"
    "Units in Latin letters (m/s^2, m/s, V/s, ...) follow the same rules in Latin letters.\n"
    "The reference of the named units is converted with them (for example 0.0003 м/с^2 gives\n"
    "0.00005 мм/с).\n"
    "\n"
    "  --fs FS          the input's sampling rate in Hz (required)\n"
    "  --lowpass HZ     Butterworth low-pass at HZ; the poles (2..10) follow from HZ/FS\n"
    "  --highpass HZ    Butterworth high-pass at HZ; both cut-offs are held within\n"
    "                   FS/25000 .. FS/2 - FS/25000\n"
    "  --envelope MS    RMS envelope with an integration time of MS milliseconds, held within\n"
    "                   its band at FS (0.04 .. 500 ms at 50 kHz)\n"
    "  --unit, --max, --min, --reference   the input channel's unit, range and reference\n"
    "A setting outside its band is used clamped, and standard error names the value asked and\n"
    "the value used.\n"
    "\n"
    "setup prints the stages in the order they run, the settings as stored back, the output\n"
    "channel (unit, range, reference), the scale, pole counts and slopes, and the taps of\n"
    "every stage, one \"key: value\" a line.\n"
    "run filters FILE, raw little-endian float32, in blocks of N samples (default 0.1 s at FS)\n"
    "into raw little-endian float32, or a sound file (.wav, .rf64, .w64, .flac, .aiff: its first\n"
    "channel, at the rate FS) into a float32 WAV (RF64 past 4 GiB); the output may not be the\n"
    "input file. Progress is shown on standard error when it is a terminal.\n";

// Keeps only the reason of e and puts the option's name before it; the code becomes
// InvalidArgument whatever e carried.
Error Bad(std::string_view option, const Error& e) {
    return Error(ErrorCode::InvalidArgument, "option " + std::string(option) + ": " + e.reason);
}

Error Bad(std::string reason) { return Error(ErrorCode::InvalidArgument, std::move(reason)); }

const char* StateWords(std::int32_t state) {
    switch (state) {
        case kStageOff: return "off";
        case kStagePending: return "on, not designed";
        case kStageDesigned: return "on, designed";
        default: return "unknown";
    }
}

// Nine significant digits tell any two floats apart, so an asked and a used value that differ
// never print alike. The price is that 0.1 held as a float prints as 0.100000001.
std::string Number(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// The stages in the order they run, in words.
std::string StageList(FilterChain& chain, const FilterSettings& s) {
    // The steps come from the chain's own plan, so the list follows the order of execution rather
    // than a second copy of it kept here. Scale, mode row and pole counts are read from the chain,
    // so SetupFilterChain must have run for filter 0 with these settings.
    std::string list;
    for (const PlanStep& step : chain.Plan(0, s).Steps()) {
        std::string name;
        switch (step.op) {
            case StepOp::Scale: name = "scale " + Number(chain.Scale(0)); break;
            case StepOp::Square: name = "square"; break;
            case StepOp::ClampSqrt: name = "square root"; break;
            case StepOp::Iir:
                switch (step.stage) {
                    case Stage::Mode:
                        name = "mode stage (" + Utf16ToUtf8(ModeName(s.mode)) + ", row " +
                               std::to_string(chain.ModeRow(0)) + ")";
                        break;
                    case Stage::DcBlocker1: name = "DC blocker 1"; break;
                    case Stage::DcBlocker2: name = "DC blocker 2"; break;
                    case Stage::SecondIntegrator: name = "second integrator"; break;
                    case Stage::LowPass:
                        name = "low-pass " + Number(s.lowPassCutoff) + " Hz (" + std::to_string(chain.LowPassPoles(0)) +
                               " poles)";
                        break;
                    case Stage::HighPass:
                        name = "high-pass " + Number(s.highPassCutoff) + " Hz (" +
                               std::to_string(chain.HighPassPoles(0)) + " poles)";
                        break;
                    case Stage::Envelope1: name = "envelope section 1"; break;
                    case Stage::Envelope2: name = "envelope section 2"; break;
                }
                break;
        }
        if (!list.empty()) list += ", ";
        list += name;
    }
    return list;
}

// A stage that was not designed prints no line, so a reader of the output must accept missing taps
// keys. Numerator taps come first and the denominator's follow on the same line with no mark
// between them; 17 significant digits are enough to read back the same double.
void PrintStage(std::FILE* out, const FilterChain& chain, const char* name, Stage stage) {
    const auto& f = chain.StageFilter(0, stage);
    if (!f.Initialised()) return;
    std::fprintf(out, "taps_%s:", name);
    for (double v : f.Numerator()) std::fprintf(out, " %.17g", v);
    for (double v : f.Denominator()) std::fprintf(out, " %.17g", v);
    std::fprintf(out, "\n");
}

// Names every setting the setup stored back changed.
void ReportClamps(const Options& o, const FilterSettings& used, std::FILE* err) {
    // The parser stored the asked values in the same float fields that the setup writes back, so
    // exact comparison is enough: a value that was not clamped compares equal. At 50000 Hz the
    // cut-off band is 2 to 24998 Hz, so --lowpass 30000 is reported, while --lowpass 1000 is not.
    const FilterSettings& asked = o.settings;
    const std::string fs = Number(o.input.fs);
    if (asked.mode != used.mode)
        std::fprintf(err, "lyrfilt: --mode: asked %d, used %d (modes are 0..4)\n", asked.mode, used.mode);
    const auto cutoff = [&](const char* option, float a, float u) {
        if (a != u)
            std::fprintf(err, "lyrfilt: %s: asked %s Hz, used %s Hz (the designable band at %s Hz)\n", option,
                         Number(a).c_str(), Number(u).c_str(), fs.c_str());
    };
    // Stages that were not asked for are skipped, since a change in a value nobody gave would only
    // confuse.
    if (asked.lowPassState != kStageOff) cutoff("--lowpass", asked.lowPassCutoff, used.lowPassCutoff);
    if (asked.highPassState != kStageOff) cutoff("--highpass", asked.highPassCutoff, used.highPassCutoff);
    if (asked.envelopeState != kStageOff && asked.envelopeTime != used.envelopeTime)
        std::fprintf(err, "lyrfilt: --envelope: asked %s ms, used %s ms (the envelope's band at %s Hz)\n",
                     Number(asked.envelopeTime).c_str(), Number(used.envelopeTime).c_str(), fs.c_str());
}

// Sound files (WAV, RF64, W64, FLAC, AIFF, ...) by their name; anything else is raw float32.
bool IsSoundFile(const std::string& path) {
    // The text after the last dot decides, and the file is not opened. "take.WAV" gives "wav" and
    // matches; "dir.wav/data" gives "wav/data" and does not, so a dot in a directory name does no
    // harm.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, which a plain char holding a UTF-8
    // byte can be, hence the cast.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "wav" || ext == "rf64" || ext == "w64" || ext == "flac" || ext == "aiff" || ext == "aif";
}

// A sound file's first channel in blocks, the output as a float32 WAV of one channel.
class SoundPort : public BlockPort {
public:
    SoundPort(sound::SoundReader reader, sound::SoundWriter writer)
        : m_reader(std::move(reader)), m_writer(std::move(writer)) {}
    // Returns the number of frames placed in dst. A return of 0 means either the end of the file
    // or an error, and only failure() tells them apart.
    std::size_t Read(int, double, std::span<float> dst) override {
        const int channels = m_reader.Info().channels;
        // The reader delivers interleaved frames, so the buffer needs room for every channel
        // although just the first is kept. With two channels, dst[3] is taken from m_frames[6].
        m_frames.resize(dst.size() * std::size_t(channels));
        auto got = m_reader.Read(m_frames.data(), int64_t(dst.size()));
        if (!got) {
            m_failure = got.error();
            return 0;
        }
        for (int64_t k = 0; k < *got; ++k) dst[std::size_t(k)] = m_frames[std::size_t(k * channels)];
        m_done += std::size_t(*got);
        return std::size_t(*got);
    }
    void Write(int, double, std::span<const float> y) override {
        const Status st = m_writer.Write(y.data(), int64_t(y.size()));
        if (!st) m_failure = st.error();
    }
    const std::optional<Error>& failure() const { return m_failure; }
    std::size_t done() const { return m_done; }

private:
    sound::SoundReader m_reader;
    sound::SoundWriter m_writer;
    std::vector<float> m_frames;
    // Frames read so far, counted once per frame and not per channel, so dividing by the rate
    // gives seconds for the progress display.
    std::size_t m_done = 0;
    std::optional<Error> m_failure;
};

// The input file in blocks, the output file block by block.
class FilePort : public BlockPort {
public:
    // The port borrows both handles and does not close them; RunFile does, after the last pass.
    // The names are escaped once here because they are used only in messages.
    FilePort(std::FILE* in, std::FILE* out, const Options& o)
        : m_in(in),
          m_out(out),
          m_inName("\"" + cli::Escape(o.in) + "\""),
          m_outName("\"" + cli::Escape(o.out) + "\"") {}

    // Fills dst with whole samples and carries a split one over to the next call. If 10 bytes
    // arrive, two samples are returned and 2 bytes stay pending; the next call reads behind them,
    // from offset 2.
    std::size_t Read(int, double, std::span<float> dst) override {
        m_raw.resize(dst.size() * 4);
        // At most 3 bytes are ever pending, so a dst of one sample or more leaves room to read.
        // got counts the carried bytes too.
        const std::size_t got = m_pending + std::fread(m_raw.data() + m_pending, 1, m_raw.size() - m_pending, m_in);
        if (std::ferror(m_in)) {
            m_failure = Error(ErrorCode::Io, "cannot read input file " + m_inName);
            return 0;
        }
        const std::size_t n = got / 4;
        for (std::size_t k = 0; k < n; ++k) dst[k] = wdf::LoadLe<float>(m_raw.data(), 4 * k);
        m_pending = got - 4 * n;
        // Must come after the samples are decoded, since it overwrites the front of the buffer.
        // The ranges can overlap, hence memmove and not memcpy.
        std::memmove(m_raw.data(), m_raw.data() + 4 * n, m_pending);
        // fread falls short only at the end of the file or on an error, and errors were handled
        // above, so leftover bytes without a whole sample mean the file ended inside one. A
        // 10-byte file thus has its two samples filtered first, and the run then ends with this
        // error.
        if (n == 0 && m_pending != 0)
            m_failure = Error(ErrorCode::Format, "input file " + m_inName + " ends inside a sample; its last " +
                                                     std::to_string(m_pending) + " bytes are not filtered");
        m_done += n;
        return n;
    }
    void Write(int, double, std::span<const float> y) override {
        m_cooked.resize(y.size() * 4);
        // Each sample is stored explicitly as little-endian, so the file is the same whatever the
        // byte order of the machine.
        for (std::size_t k = 0; k < y.size(); ++k) wdf::StoreLe<float>(m_cooked.data(), 4 * k, y[k]);
        // stdio buffers the data, so a full disk may not show here but only when the file is
        // closed; RunFile checks that too.
        if (std::fwrite(m_cooked.data(), 1, m_cooked.size(), m_out) != m_cooked.size())
            m_failure = Error(ErrorCode::Io, "cannot write output file " + m_outName);
    }

    const std::optional<Error>& failure() const { return m_failure; }
    std::size_t done() const { return m_done; }

private:
    std::FILE* m_in;
    std::FILE* m_out;
    std::string m_inName, m_outName;
    std::vector<unsigned char> m_raw, m_cooked;
    std::size_t m_pending = 0;  // bytes of a sample split by a short read, kept at the front of m_raw
    std::size_t m_done = 0;
    std::optional<Error> m_failure;
};

}  // namespace

const char* Usage() { return kUsage; }

// args[0] is the program's name and args[1] the command. A result without options carries a text
// to print and the exit code; options are set only once every argument has been accepted. An
// option given twice keeps its last value.
Result<Parsed> ParseCommandLine(const std::vector<std::string>& args) {
    Parsed p;
    if (args.size() < 2) return Bad("a command is needed: setup or run (see lyrfilt --help)");
    const std::string_view cmd = args[1];
    if (cli::IsHelp(cmd)) return Parsed{std::nullopt, kUsage, cli::kExitOk};
    if (cli::IsVersion(cmd)) return Parsed{std::nullopt, std::string("lyrfilt ") + cli::kVersion + "\n", cli::kExitOk};
    Options o;
    if (cmd == "setup")
        o.command = Command::Setup;
    else if (cmd == "run")
        o.command = Command::Run;
    else
        return Bad("unknown command \"" + cli::Escape(cmd) + "\" (setup or run)");
    const bool run = o.command == Command::Run;
    bool haveFs = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string_view opt = args[i];
        // Tested before the check for a value, because a closing --help has none and would be
        // refused. Help counts only where an option is expected: in "--in -h" the -h is taken as
        // the file name.
        if (cli::IsHelp(opt)) return Parsed{std::nullopt, kUsage, cli::kExitOk};
        if (i + 1 >= args.size()) return Bad("option " + cli::Escape(opt) + " needs a value");
        // Every option other than help takes exactly one value, so the index moves on here for all
        // of them.
        const std::string& value = args[++i];
        // Parses the current value within min..max and stores it as a float; on failure the target
        // stays as it was and the error names the option.
        const auto real = [&](double min, double max, float& target) -> Status {
            auto v = cli::ParseReal(value, min, max);
            if (!v) return Bad(opt, v.error());
            target = static_cast<float>(*v);
            return {};
        };
        // Just below the largest float, about 3.4e38, so the narrowing in the lambda above cannot
        // overflow to infinity.
        constexpr double kHuge = 3.0e38;
        Status st;
        if (opt == "--fs") {
            st = real(1e-3, 1e6, o.input.fs);
            haveFs = true;
        } else if (opt == "--mode") {
            // The range only makes sure that the number fits 32 bits. A mode outside 0..4 is let
            // through on purpose: the setup replaces it and ReportClamps names both values.
            auto v = cli::ParseInteger(value, -1000000, 1000000);
            if (!v) return Bad(opt, v.error());
            o.settings.mode = static_cast<std::int32_t>(*v);
        } else if (opt == "--lowpass") {
            st = real(-kHuge, kHuge, o.settings.lowPassCutoff);
            // Giving the cut-off is what turns the stage on; pending means that it is wanted but
            // has no taps until the setup designs it. High-pass and envelope below work the same
            // way.
            o.settings.lowPassState = kStagePending;
        } else if (opt == "--highpass") {
            st = real(-kHuge, kHuge, o.settings.highPassCutoff);
            o.settings.highPassState = kStagePending;
        } else if (opt == "--envelope") {
            st = real(-kHuge, kHuge, o.settings.envelopeTime);
            o.settings.envelopeState = kStagePending;
        } else if (opt == "--unit") {
            const auto u = Utf8ToUtf16(value);
            if (!u) return Bad("option --unit: \"" + cli::Escape(value) + "\" is not UTF-8 text");
            o.input.range.unit = *u;
        } else if (opt == "--max") {
            st = real(-kHuge, kHuge, o.input.range.maxLevel);
        } else if (opt == "--min") {
            st = real(-kHuge, kHuge, o.input.range.minLevel);
        } else if (opt == "--reference") {
            st = real(-kHuge, kHuge, o.input.range.reference);
        } else if (run && opt == "--in") {
            // The file options belong to run alone; under setup they fall through to the
            // unknown-option error.
            o.in = value;
        } else if (run && opt == "--out") {
            o.out = value;
        } else if (run && opt == "--block") {
            auto v = cli::ParseInteger(value, 1, std::int64_t(kMaxBlockSamples));
            if (!v) return Bad(opt, v.error());
            o.block = long(*v);
        } else {
            return Bad("unknown option " + cli::Escape(opt));
        }
        // The branches that use the lambda leave their error in st, and this one check serves them
        // all; the other branches return by themselves.
        if (!st) return st.error();
    }
    // Required options can be judged only after the loop, as they may come in any order. An empty
    // file name counts as not given.
    if (!haveFs) return Bad("option --fs is required");
    if (run && (o.in.empty() || o.out.empty())) return Bad("run needs --in FILE and --out FILE");
    p.options = std::move(o);
    return p;
}

// Writes the results to out as "key: value" lines and the clamp notices to err, so the output
// stays readable by a script. The chain is one static object, so two calls must not overlap in
// time.
int RunSetup(const Options& o, std::FILE* out, std::FILE* err) {
    static FilterChain chain;  // two 400,000-sample buffers: kept off the stack
    // The setup writes the values it uses back into this copy, while o.settings keeps what was
    // asked; ReportClamps needs both.
    FilterSettings s = o.settings;
    const auto range = chain.SetupFilterChain(0, s, o.input);
    if (!range) {
        std::fprintf(err, "lyrfilt: setup failed\n");
        return cli::kExitFailure;
    }
    ReportClamps(o, s, err);
    std::fprintf(out, "stages: %s\n", StageList(chain, s).c_str());
    std::fprintf(out, "mode: %d (%s)\n", s.mode, Utf16ToUtf8(ModeName(s.mode)).c_str());
    std::fprintf(out, "lowpass_state: %d (%s)\n", s.lowPassState, StateWords(s.lowPassState));
    if (s.lowPassState != kStageOff) std::fprintf(out, "lowpass_hz: %.9g\n", double(s.lowPassCutoff));
    std::fprintf(out, "highpass_state: %d (%s)\n", s.highPassState, StateWords(s.highPassState));
    if (s.highPassState != kStageOff) std::fprintf(out, "highpass_hz: %.9g\n", double(s.highPassCutoff));
    std::fprintf(out, "envelope_state: %d (%s)\n", s.envelopeState, StateWords(s.envelopeState));
    if (s.envelopeState != kStageOff) std::fprintf(out, "envelope_ms: %.9g\n", double(s.envelopeTime));
    std::fprintf(out, "unit: %s\n", Utf16ToUtf8(range->unit).c_str());
    std::fprintf(out, "max: %.9g\n", double(range->maxLevel));
    std::fprintf(out, "min: %.9g\n", double(range->minLevel));
    std::fprintf(out, "reference: %.9g\n", double(range->reference));
    std::fprintf(out, "scale: %.9g\n", double(chain.Scale(0)));
    // A pole count of 0 means that there is no such filter, so its count and slope lines are left
    // out.
    if (chain.LowPassPoles(0)) {
        std::fprintf(out, "lowpass_poles: %d\n", chain.LowPassPoles(0));
        std::fprintf(out, "lowpass_slope_db_per_octave: %d\n", SlopeDbPerOctave(chain.LowPassPoles(0)));
    }
    if (chain.HighPassPoles(0)) {
        std::fprintf(out, "highpass_poles: %d\n", chain.HighPassPoles(0));
        std::fprintf(out, "highpass_slope_db_per_octave: %d\n", SlopeDbPerOctave(chain.HighPassPoles(0)));
    }
    // The taps lines keep this fixed order, whatever the mode; the order in which the stages run
    // is in the "stages" line.
    PrintStage(out, chain, "mode", Stage::Mode);
    PrintStage(out, chain, "dc_blocker_1", Stage::DcBlocker1);
    PrintStage(out, chain, "dc_blocker_2", Stage::DcBlocker2);
    PrintStage(out, chain, "second_integrator", Stage::SecondIntegrator);
    PrintStage(out, chain, "lowpass", Stage::LowPass);
    PrintStage(out, chain, "highpass", Stage::HighPass);
    PrintStage(out, chain, "envelope_1", Stage::Envelope1);
    PrintStage(out, chain, "envelope_2", Stage::Envelope2);
    return cli::kExitOk;
}

namespace {

// run with a sound file on either side: the input read through the sound library (its first
// channel; its rate must be FS), the output written as a float32 WAV at FS (RF64 past 4 GiB).
Status RunSound(const Options& o, std::FILE* err, const struct stat&) {
    // Mixed pairs are refused, so a raw file on one side never meets a sound file on the other.
    if (!IsSoundFile(o.in) || !IsSoundFile(o.out))
        return Error(ErrorCode::InvalidArgument,
                     "a sound file is filtered into a sound file: give both --in and --out "
                     "as sound files (.wav, .flac, ...)");
    auto reader = sound::SoundReader::Open(o.in);
    if (!reader) return reader.error();
    const double rate = reader->Info().rate;
    // Whole rates up to the parser's limit of 1e6 are exact in a float, so no tolerance is needed.
    // The check comes before the writer is created, so a wrong --fs leaves the output path
    // untouched.
    if (rate != double(o.input.fs))
        return Error(ErrorCode::InvalidArgument, "--fs " + Number(o.input.fs) + " differs from the rate of \"" +
                                                     cli::Escape(o.in) + "\", " + Number(rate) + " Hz");
    const double total = double(reader->Info().frames) / rate;
    sound::WriterOptions w;
    w.rate = std::round(rate);
    w.channels = 1;
    auto writer = sound::SoundWriter::Create(o.out, w);
    if (!writer) return writer.error();
    // Without --block the size is a tenth of a second, rounded: 48000 Hz gives 4800 samples. The
    // lower bound matters at very low rates, where 4 Hz would give 0.4 + 0.5, cut to 0, and a
    // block of 0 would never advance.
    const std::size_t block =
        o.block ? std::size_t(*o.block) : std::clamp<std::size_t>(std::size_t(rate * 0.1 + 0.5), 1, kMaxBlockSamples);
    static FilterCycle cycle;
    FilterSettings s = o.settings;
    if (!cycle.Setup(0, s, o.input, block)) return Error(ErrorCode::Internal, "setup failed");
    ReportClamps(o, s, err);
    // The port takes over reader and writer, so both live until this function returns and neither
    // may be used directly from here on.
    SoundPort port(std::move(reader.value()), std::move(writer.value()));
    cli::Progress progress(total);
    while (cycle.Pass(std::span(&s, 1), port) > 0 && !port.failure()) progress.Update(double(port.done()) / rate);
    progress.Finish();
    if (port.failure()) return *port.failure();
    return {};
}

}  // namespace

Status RunFile(const Options& o, std::FILE* err) {
    // Both are filled by stat, which follows symbolic links, so comparing device and inode also
    // catches links and other spellings of the same path. An output that does not exist yet makes
    // its stat call fail, and the comparison is skipped.
    struct stat inStat {
    }, outStat{};
    if (::stat(o.in.c_str(), &inStat) != 0)
        return Error(ErrorCode::NotFound,
                     "cannot open input file \"" + cli::Escape(o.in) + "\": " + std::strerror(errno));
    // Opening the output truncates it: the same file under another name would be lost.
    if (::stat(o.out.c_str(), &outStat) == 0 && outStat.st_dev == inStat.st_dev && outStat.st_ino == inStat.st_ino)
        return Error(ErrorCode::InvalidArgument,
                     "the output file \"" + cli::Escape(o.out) + "\" is the input file \"" + cli::Escape(o.in) + "\"");
    // Taken when either name is a sound file, so that RunSound can refuse a mixed pair. The
    // same-file check above has by then covered both kinds.
    if (IsSoundFile(o.in) || IsSoundFile(o.out)) return RunSound(o, err, inStat);
    std::FILE* in = std::fopen(o.in.c_str(), "rb");
    if (!in)
        return Error(ErrorCode::NotFound,
                     "cannot open input file \"" + cli::Escape(o.in) + "\": " + std::strerror(errno));
    // Opened last because "wb" empties an existing file: an input that cannot be opened leaves the
    // old output as it was.
    std::FILE* out = std::fopen(o.out.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return Error(ErrorCode::Io,
                     "cannot create output file \"" + cli::Escape(o.out) + "\": " + std::strerror(errno));
    }
    const std::size_t block =
        o.block ? std::size_t(*o.block)
                : std::clamp<std::size_t>(std::size_t(double(o.input.fs) * 0.1 + 0.5), 1, kMaxBlockSamples);
    static FilterCycle cycle;  // block buffers: kept off the stack
    FilterSettings s = o.settings;
    Status result;
    // The error is kept in result instead of being returned, so that the code below still closes
    // both files.
    if (!cycle.Setup(0, s, o.input, block)) result = Error(ErrorCode::Internal, "setup failed");
    ReportClamps(o, s, err);
    FilePort port(in, out, o);
    // The expected length in seconds, at 4 bytes a sample: 2,000,000 bytes at 50000 Hz are 500,000
    // samples, or 10 s.
    cli::Progress progress(double(inStat.st_size) / 4.0 / double(o.input.fs));
    // A failed setup skips the loop altogether. Otherwise each pass handles one block for the
    // single filter, and failure() is looked at after Pass, so an error in Write stops the run
    // even when samples were read.
    while (result && cycle.Pass(std::span(&s, 1), port) > 0 && !port.failure()) {
        progress.Update(double(port.done()) / double(o.input.fs));
    }
    progress.Finish();
    std::fclose(in);
    // The earliest cause wins: a setup error is kept, then the port's error, and a failed close is
    // reported only if nothing went wrong before.
    if (result && port.failure()) result = *port.failure();
    // fclose stands first in the condition so that it runs in every case. It writes out what stdio
    // still holds, so its result decides whether the output is complete.
    if (std::fclose(out) != 0 && result)
        result = Error(ErrorCode::Io, "cannot write output file \"" + cli::Escape(o.out) + "\"");
    return result;
}

}  // namespace lyr::lyrfilt
