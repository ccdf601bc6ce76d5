// lyrfilt: runs the filter program's chain for one filter outside the program.
//
//   lyrfilt setup --fs FS [--mode M] [--lowpass HZ] [--highpass HZ] [--envelope MS]
//                 [--unit TEXT] [--max X] [--min Y] [--reference R]
//   lyrfilt run   (the same options) --in FILE --out FILE [--block N]
//
// setup prints the settings as stored back by the setup, the output channel, the scale factor,
// the pole count and slope of each designed filter and the taps of every initialised stage, one
// "key: value" per line. run filters a raw little-endian float32 file in blocks of N samples
// (default: a 0.1 s block at FS) and writes raw little-endian float32.

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/TextUtf.h"
#include "sigfilter/FilterChain.h"
#include "sigfilter/FilterDesign.h"

namespace {

using namespace lyr::sigfilter;

constexpr const char* kUsage =
    "usage: lyrfilt setup --fs FS [--mode M] [--lowpass HZ] [--highpass HZ] [--envelope MS]\n"
    "                     [--unit TEXT] [--max X] [--min Y] [--reference R]\n"
    "       lyrfilt run (same options) --in FILE --out FILE [--block N]\n";

struct Options {
    InputChannel input{0.0f, {u"", 1.0f, -1.0f, 1.0f}};
    FilterSettings settings;
    bool haveFs = false;
    std::string in, out;
    std::optional<long> block;
};

std::optional<float> ParseFloat(const char* text) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
    return static_cast<float>(v);
}

std::optional<long> ParseInt(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
    return v;
}

bool Fail(const std::string& message) {
    std::fprintf(stderr, "lyrfilt: %s\n", message.c_str());
    return false;
}

// Reports a failure of a run; the exit status.
int Error(const std::string& message) {
    Fail(message);
    return 1;
}

bool ParseOptions(int argc, char** argv, bool run, Options& o) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc) return Fail("option " + std::string(opt) + " needs a value");
        const char* value = argv[++i];
        auto number = [&](float& target) {
            const auto v = ParseFloat(value);
            if (!v) return Fail("option " + std::string(opt) + ": \"" + value + "\" is not a number");
            target = *v;
            return true;
        };
        if (opt == "--fs") {
            if (!number(o.input.fs)) return false;
            if (!(o.input.fs > 0.0f) || !std::isfinite(o.input.fs))
                return Fail(std::string("option --fs: \"") + value + "\" is not a positive sampling rate");
            o.haveFs = true;
        } else if (opt == "--mode") {
            const auto v = ParseInt(value);
            if (!v) return Fail(std::string("option --mode: \"") + value + "\" is not an integer");
            o.settings.mode = static_cast<std::int32_t>(*v < -1000 ? -1000 : (*v > 1000 ? 1000 : *v));
        } else if (opt == "--lowpass") {
            if (!number(o.settings.lowPassCutoff)) return false;
            o.settings.lowPassState = kStagePending;
        } else if (opt == "--highpass") {
            if (!number(o.settings.highPassCutoff)) return false;
            o.settings.highPassState = kStagePending;
        } else if (opt == "--envelope") {
            if (!number(o.settings.envelopeTime)) return false;
            o.settings.envelopeState = kStagePending;
        } else if (opt == "--unit") {
            const auto u = lyr::Utf8ToUtf16(value);
            if (!u) return Fail(std::string("option --unit: \"") + value + "\" is not UTF-8 text");
            o.input.range.unit = *u;
        } else if (opt == "--max") {
            if (!number(o.input.range.maxLevel)) return false;
        } else if (opt == "--min") {
            if (!number(o.input.range.minLevel)) return false;
        } else if (opt == "--reference") {
            if (!number(o.input.range.reference)) return false;
        } else if (run && opt == "--in") {
            o.in = value;
        } else if (run && opt == "--out") {
            o.out = value;
        } else if (run && opt == "--block") {
            o.block = ParseInt(value);
            if (!o.block || *o.block < 1 || *o.block > long(kMaxBlockSamples))
                return Fail(std::string("option --block: \"") + value + "\" is not a block length within 1..400000");
        } else {
            return Fail("unknown option " + std::string(opt));
        }
    }
    if (!o.haveFs) return Fail("option --fs is required");
    if (run && (o.in.empty() || o.out.empty())) return Fail("run needs --in FILE and --out FILE");
    return true;
}

void PrintStage(const FilterChain& chain, const char* name, Stage stage) {
    const auto& f = chain.StageFilter(0, stage);
    if (!f.Initialised()) return;
    std::printf("taps_%s:", name);
    for (double v : f.Numerator()) std::printf(" %.17g", v);
    for (double v : f.Denominator()) std::printf(" %.17g", v);
    std::printf("\n");
}

void PrintSetup(const FilterChain& chain, const FilterSettings& s, const ChannelRange& out) {
    std::printf("mode: %d\n", s.mode);
    std::printf("lowpass_state: %d\n", s.lowPassState);
    if (s.lowPassState != kStageOff) std::printf("lowpass_hz: %.9g\n", double(s.lowPassCutoff));
    std::printf("highpass_state: %d\n", s.highPassState);
    if (s.highPassState != kStageOff) std::printf("highpass_hz: %.9g\n", double(s.highPassCutoff));
    std::printf("envelope_state: %d\n", s.envelopeState);
    if (s.envelopeState != kStageOff) std::printf("envelope_ms: %.9g\n", double(s.envelopeTime));
    std::printf("unit: %s\n", lyr::Utf16ToUtf8(out.unit).c_str());
    std::printf("max: %.9g\n", double(out.maxLevel));
    std::printf("min: %.9g\n", double(out.minLevel));
    std::printf("reference: %.9g\n", double(out.reference));
    std::printf("scale: %.9g\n", double(chain.Scale(0)));
    if (chain.LowPassPoles(0)) {
        std::printf("lowpass_poles: %d\n", chain.LowPassPoles(0));
        std::printf("lowpass_slope_db_per_octave: %d\n", SlopeDbPerOctave(chain.LowPassPoles(0)));
    }
    if (chain.HighPassPoles(0)) {
        std::printf("highpass_poles: %d\n", chain.HighPassPoles(0));
        std::printf("highpass_slope_db_per_octave: %d\n", SlopeDbPerOctave(chain.HighPassPoles(0)));
    }
    PrintStage(chain, "mode", Stage::Mode);
    PrintStage(chain, "dc_blocker_1", Stage::DcBlocker1);
    PrintStage(chain, "dc_blocker_2", Stage::DcBlocker2);
    PrintStage(chain, "second_integrator", Stage::SecondIntegrator);
    PrintStage(chain, "lowpass", Stage::LowPass);
    PrintStage(chain, "highpass", Stage::HighPass);
    PrintStage(chain, "envelope_1", Stage::Envelope1);
    PrintStage(chain, "envelope_2", Stage::Envelope2);
}

std::uint32_t SwapIfBig(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    return v;
}

int RunFile(FilterChain& chain, const Options& o, const FilterSettings& s) {
    std::FILE* in = std::fopen(o.in.c_str(), "rb");
    if (!in) return Error("cannot open input file \"" + o.in + "\": " + std::strerror(errno));
    std::FILE* out = std::fopen(o.out.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return Error("cannot create output file \"" + o.out + "\": " + std::strerror(errno));
    }
    long block = o.block ? *o.block : long(o.input.fs * 0.1 + 0.5);
    if (block < 1) block = 1;
    if (block > long(kMaxBlockSamples)) block = long(kMaxBlockSamples);

    std::vector<unsigned char> raw(std::size_t(block) * 4);
    std::vector<unsigned char> cooked(std::size_t(block) * 4);
    std::size_t pending = 0;  // bytes of a sample split by a short read, kept at the front of raw
    int rc = 0;
    for (;;) {
        const std::size_t got = pending + std::fread(raw.data() + pending, 1, raw.size() - pending, in);
        if (std::ferror(in)) {
            rc = Error("cannot read input file \"" + o.in + "\"");
            break;
        }
        const std::size_t n = got / 4;
        if (n == 0) {
            if (got != 0)
                rc = Error("input file \"" + o.in + "\" ends inside a sample; its last " + std::to_string(got) +
                           " bytes are not filtered");
            break;
        }
        auto buf = chain.InputBuffer();
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t v;
            std::memcpy(&v, raw.data() + 4 * k, 4);
            v = SwapIfBig(v);
            std::memcpy(&buf[k], &v, 4);
        }
        pending = got - n * 4;
        std::memmove(raw.data(), raw.data() + n * 4, pending);
        const auto y = chain.ProcessFilterBlock(0, s, n);
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t v;
            std::memcpy(&v, &y[k], 4);
            v = SwapIfBig(v);
            std::memcpy(cooked.data() + 4 * k, &v, 4);
        }
        if (std::fwrite(cooked.data(), 4, n, out) != n) {
            rc = Error("cannot write output file \"" + o.out + "\"");
            break;
        }
    }
    std::fclose(in);
    if (std::fclose(out) != 0 && rc == 0) rc = Error("cannot write output file \"" + o.out + "\"");
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "setup") != 0 && std::strcmp(argv[1], "run") != 0)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool run = std::strcmp(argv[1], "run") == 0;
    Options o;
    if (!ParseOptions(argc, argv, run, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    static FilterChain chain;  // two 400,000-sample buffers: kept off the stack
    FilterSettings s = o.settings;
    const auto out = chain.SetupFilterChain(0, s, o.input);
    if (!out) return Error("setup failed");
    if (!run) {
        PrintSetup(chain, s, *out);
        return 0;
    }
    return RunFile(chain, o, s);
}
