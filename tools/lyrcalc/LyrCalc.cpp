#include "tools/lyrcalc/LyrCalc.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/FormulaWorker.h"
#include "formula/runtime/BlockClock.h"
#include "formula/runtime/FormulaSlot.h"
#include "platform/text/TextUtf.h"

namespace lyr::lyrcalc {

namespace formula = lyr::formula;
namespace server = lyr::server;

namespace {

const char kUsage[] =
    "usage:\n"
    "  lyrcalc check [-c NAME]... FORMULA\n"
    "      Converts FORMULA over a channel table of the given names and prints its postfix\n"
    "      string, or \"error\" (exit status 1; standard error says where and why).\n"
    "  lyrcalc run [-c NAME=RATE:SOURCE[,group=G][,units=U]]... | [--server-config FILE]\n"
    "              -f FORMULA [-f FORMULA]... [--start T] [--seconds S] [--tick-rate R] [-o OUT]\n"
    "      Runs each formula in a slot of its own over the simulated server in virtual time,\n"
    "      0.1 s blocks from server time T (default 0) for S seconds (default 1). Slot k's\n"
    "      output channel is named Fk (F1, F2, ...); a formula may read an earlier slot's\n"
    "      output, e.g. <F1>. SOURCE is a simulated source such as sine(50), const(2),\n"
    "      ramp(1), noise(1,7) or file(in.f32). Without -c and --server-config the server's\n"
    "      default channels are used. R: processor ticks per second for the filters\n"
    "      (default: measured). OUT.csv: a time column and one column per formula (rows\n"
    "      follow the fastest formula; a slower formula's cells are empty between its\n"
    "      samples). OUT.f32: raw little-endian float32, one file per formula, named with\n"
    "      the slot number before the extension (out1.f32, out2.f32, ...).\n"
    "exit status: 0 success, 1 check gave \"error\", 2 bad command line, 3 a formula failed.\n";

std::u16string U16(std::string_view s) { return lyr::Utf8ToUtf16Lossy(s); }
std::string U8(std::u16string_view s) { return lyr::Utf16ToUtf8(s); }

// Shows a formula in messages: one line, not too long.
std::string Shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 120)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    if (text.size() > 120) out += "...";
    return out;
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

bool ParseDouble(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// -c NAME=RATE:SOURCE[,group=G][,units=U] as a line of the server's configuration syntax.
bool ChannelLine(const std::string& spec, std::string* line, std::string* error) {
    const std::size_t eq = spec.find('=');
    const std::size_t colon = eq == std::string::npos ? std::string::npos : spec.find(':', eq + 1);
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos) {
        *error = "-c " + Shown(spec) + ": expected NAME=RATE:SOURCE[,group=G][,units=U]";
        return false;
    }
    const std::string name = spec.substr(0, eq);
    if (name.find('\n') != std::string::npos) {
        *error = "-c " + Shown(spec) + ": the name contains a line break";
        return false;
    }
    const std::string rate = spec.substr(eq + 1, colon - eq - 1);
    // Split the rest at commas outside parentheses: the source, then key=value options.
    std::vector<std::string> parts(1);
    int depth = 0;
    for (char c : spec.substr(colon + 1)) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(c);
    }
    if (parts[0].empty()) {
        *error = "-c " + Shown(spec) + ": no source after the rate";
        return false;
    }
    *line = Quote(name) + " rate=" + rate + " source=" + parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.rfind("group=", 0) == 0) {
            *line += " group=" + p.substr(6);
        } else if (p.rfind("units=", 0) == 0) {
            *line += " units=" + Quote(p.substr(6));
        } else {
            *error = "-c " + Shown(spec) + ": unknown option '" + Shown(p) + "' (expected group=G or units=U)";
            return false;
        }
    }
    return true;
}

// The fastest formula gives the rows; sample j of a formula with n samples per block goes
// to row round(j * nMax / n).
class CsvWriter {
public:
    bool Open(const std::string& path, const std::vector<FormulaRun>& runs, std::string* error) {
        m_file = std::fopen(path.c_str(), "w");
        if (!m_file) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        for (const auto& r : runs) m_nMax = std::max(m_nMax, r.n);
        m_rows.assign(runs.size(), std::vector<int>(static_cast<std::size_t>(m_nMax), -1));
        for (std::size_t s = 0; s < runs.size(); ++s)
            for (int j = 0; j < runs[s].n; ++j) {
                const auto row =
                    std::min<long long>(std::llround(static_cast<double>(j) * m_nMax / runs[s].n), m_nMax - 1);
                m_rows[s][static_cast<std::size_t>(row)] = j;
            }
        std::fputs("time", m_file);
        for (const auto& r : runs) std::fprintf(m_file, ",%s", r.outputName.c_str());
        std::fputc('\n', m_file);
        return true;
    }
    void Block(double t, const std::vector<const float*>& blocks) {
        for (int i = 0; i < m_nMax; ++i) {
            std::fprintf(m_file, "%.9f", t + 0.1 * i / m_nMax);
            for (std::size_t s = 0; s < blocks.size(); ++s) {
                const int j = m_rows[s][static_cast<std::size_t>(i)];
                if (j >= 0)
                    std::fprintf(m_file, ",%.9g", static_cast<double>(blocks[s][j]));
                else
                    std::fputc(',', m_file);
            }
            std::fputc('\n', m_file);
        }
    }
    bool Close(const std::string& path, std::string* error) {
        if (!m_file) return true;
        const bool ok = std::ferror(m_file) == 0;
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (!ok || !closed) *error = "cannot write " + path;
        return ok && closed;
    }
    ~CsvWriter() {
        if (m_file) std::fclose(m_file);
    }

private:
    std::FILE* m_file = nullptr;
    int m_nMax = 0;
    std::vector<std::vector<int>> m_rows;
};

class F32Writer {
public:
    static std::string PathFor(const std::string& out, int slot) {
        const std::string base = out.substr(0, out.size() - 4);
        return base + std::to_string(slot + 1) + ".f32";
    }
    bool Open(const std::string& out, std::size_t count, std::string* error) {
        for (std::size_t s = 0; s < count; ++s) {
            m_paths.push_back(PathFor(out, static_cast<int>(s)));
            m_files.emplace_back(m_paths.back(), std::ios::binary | std::ios::trunc);
            if (!m_files.back()) {
                *error = "cannot write " + m_paths.back() + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    void Block(std::size_t slot, const float* samples, int n) {
        m_bytes.resize(static_cast<std::size_t>(n) * 4);
        for (int i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], 4);
            for (int b = 0; b < 4; ++b)
                m_bytes[static_cast<std::size_t>(i) * 4 + b] = static_cast<char>(bits >> (8 * b));
        }
        m_files[slot].write(m_bytes.data(), static_cast<std::streamsize>(m_bytes.size()));
    }
    bool Close(std::string* error) {
        for (std::size_t s = 0; s < m_files.size(); ++s) {
            m_files[s].close();
            if (!m_files[s]) {
                *error = "cannot write " + m_paths[s];
                return false;
            }
        }
        return true;
    }
    const std::vector<std::string>& Paths() const { return m_paths; }

private:
    std::vector<std::string> m_paths;
    std::vector<std::ofstream> m_files;
    std::vector<char> m_bytes;
};

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Where a failed conversion stopped, for people: 1-based character of the blank-free text.
std::string ConversionWhere(const formula::ConversionError& e, const std::u16string& text) {
    std::string where = "at character " + std::to_string(e.position + 1) + " of \"" + Shown(U8(text)) + "\"";
    if (!e.reason.empty()) where += ": " + e.reason;
    return where;
}

}  // namespace

std::optional<server::ChannelConfig> ParseChannelOption(const std::string& spec, std::string* error) {
    std::string line, why;
    if (!ChannelLine(spec, &line, error)) return std::nullopt;
    auto parsed = server::SimServer::ParseConfig(line, &why);
    if (!parsed || parsed->size() != 1) {
        *error = "-c " + Shown(spec) + ": " + (parsed ? std::string("not one channel") : why);
        return std::nullopt;
    }
    return std::move(parsed->front());
}

std::string OutputName(int slot) { return "F" + std::to_string(slot + 1); }

double MeasureTickRate() {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned long long t0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned long long t1 = __rdtsc();
    return static_cast<double>((t1 - t0) / 10) * 100.0;
#else
    return 1e9;  // no time-stamp counter: count nanoseconds
#endif
}

bool RunFormulas(const RunOptions& options, RunResult* result, std::string* error) {
    *result = RunResult{};
    const std::size_t count = options.formulas.size();
    if (count == 0) {
        *error = "no formula given (-f FORMULA)";
        return false;
    }
    if (count > static_cast<std::size_t>(formula::kMaxSlots)) {
        *error = "at most " + std::to_string(formula::kMaxSlots) + " formulas";
        return false;
    }
    if (!(options.seconds >= 0.0) || options.seconds > 1e7 || !std::isfinite(options.start) || options.start < 0.0 ||
        options.start > 1e8) {
        *error = "--start must be in [0, 1e8] and --seconds in [0, 1e7]";
        return false;
    }
    const bool csv = EndsWith(options.output, ".csv");
    if (!options.output.empty() && !csv && !EndsWith(options.output, ".f32")) {
        *error = "-o " + options.output + ": the output file must end in .csv or .f32";
        return false;
    }

    server::SimServer::Options simOptions;
    simOptions.clock = server::SimServer::ClockMode::Virtual;
    std::string why;
    auto sim = server::SimServer::Create(
        options.channels.empty() ? server::SimServer::DefaultChannels() : options.channels, simOptions, &why);
    if (!sim) {
        *error = "channels: " + why;
        return false;
    }
    auto control = sim->OpenControl();
    server::DataServer& srv = *control;
    if (srv.Connect() < 0 || srv.CreateOutputChannels(static_cast<int32_t>(count)) != 0) {
        *error = "the simulated server refused the connection or the output channels";
        return false;
    }
    result->tickRate = options.tickRate ? *options.tickRate : MeasureTickRate();

    // Every output starts at the clock's rate (the slot's rate until its tree is built).
    const float clockRate = srv.GetChannelRate(0);
    const float minLevel = srv.GetChannelMinLevel(0);
    auto publish = [&](int slot, float rate) {
        srv.SetOutputChannelParams(slot, U16(OutputName(slot)), u"", rate, 10.0f, minLevel, 0.0f);
    };
    for (std::size_t s = 0; s < count; ++s) publish(static_cast<int>(s), std::trunc(clockRate));

    std::vector<std::unique_ptr<formula::FormulaSlot>> slots;
    for (std::size_t s = 0; s < count; ++s) {
        const int index = static_cast<int>(s);
        const std::string label = "formula " + std::to_string(s + 1) + " (" + Shown(options.formulas[s]) + ")";
        auto slot = std::make_unique<formula::FormulaSlot>(index, srv, result->tickRate);
        slot->Errors().SetLabel(U16(OutputName(index)));
        slot->SetInputRateHandler(
            [&](int forSlot, int, int outputRate) { publish(forSlot, static_cast<float>(outputRate)); });
        slot->FillChannelTable();
        const auto text = lyr::Utf8ToUtf16(options.formulas[s]);
        if (!text) {
            *error = label + ": not valid UTF-8";
            return false;
        }
        auto converted = slot->Convert(*text);
        if (!converted) {
            formula::ConversionError e;
            e.position = static_cast<std::size_t>(converted.error().position);
            e.reason = converted.error().reason;
            *error = label + ": error " + ConversionWhere(e, formula::RemoveBlanks(*text));
            return false;
        }
        if (Status built = slot->Build(); !built) {
            *error = label + ": " + built.error().reason;
            return false;
        }
        slot->StartAt(options.start);
        FormulaRun run;
        run.text = options.formulas[s];
        run.outputName = OutputName(index);
        run.n = slot->BlockSize();
        result->formulas.push_back(std::move(run));
        slots.push_back(std::move(slot));
    }

    CsvWriter csvWriter;
    F32Writer f32Writer;
    if (!options.output.empty()) {
        if (csv ? !csvWriter.Open(options.output, result->formulas, error)
                : !f32Writer.Open(options.output, count, error))
            return false;
    }

    const auto wallStart = std::chrono::steady_clock::now();
    const long long blocks = std::llround(options.seconds * 10.0);
    std::vector<const float*> outputs(count);
    formula::VirtualClock clock(*sim);
    for (long long b = 0; b < blocks; ++b) {
        // Slots go in order on this one thread, so a formula may read an earlier slot's output.
        for (std::size_t s = 0; s < count; ++s) {
            formula::FormulaSlot& slot = *slots[s];
            if (clock.Poll(slot, {}) != formula::BlockClock::Wait::Ready) {
                const int entry = slot.FirstInputNotReady();
                const std::u16string name = entry >= 0 ? slot.Dictionary().channels[entry].name : u"?";
                *error = "formula " + std::to_string(s + 1) + " (" + Shown(options.formulas[s]) + ") reads " +
                         U8(name) + ", which has no data at t = " + std::to_string(slot.BlockTime()) +
                         " (a formula can read only earlier formulas' outputs)";
                return false;
            }
            const double t = slot.BlockTime();
            const int n = slot.BlockSize();
            const float* block = slot.Step();
            outputs[s] = block;
            if (options.keepSamples) {
                auto& samples = result->formulas[s].samples;
                samples.insert(samples.end(), block, block + n);
            }
            if (!options.output.empty() && !csv) f32Writer.Block(s, block, n);
            (void)t;
        }
        if (csv) csvWriter.Block(options.start + formula::kBlockSeconds * static_cast<double>(b), outputs);
        ++result->blocks;
    }
    result->wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!options.output.empty()) return csv ? csvWriter.Close(options.output, error) : f32Writer.Close(error);
    return true;
}

namespace {

int Check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto dictionary = std::make_unique<formula::CFormulaDictionary>();
    std::optional<std::string> text;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-c") {
            if (++i == args.size()) {
                err << "lyrcalc check: -c needs a channel name\n" << kUsage;
                return 2;
            }
            const int32_t index = dictionary->channelCount + 1;
            if (!dictionary->AddChannel({U16(args[i]), index, index, 1000.0f, false})) {
                err << "lyrcalc check: too many channels (at most " << formula::CFormulaDictionary::kChannelCapacity
                    << ")\n";
                return 2;
            }
        } else if (!text) {
            text = args[i];
        } else {
            err << "lyrcalc check: one formula only (quote it)\n" << kUsage;
            return 2;
        }
    }
    if (!text) {
        err << "lyrcalc check: no formula\n" << kUsage;
        return 2;
    }
    const std::u16string blankFree = formula::RemoveBlanks(U16(*text));
    formula::ConversionError conversion;
    const std::u16string postfix = formula::ConvertToPostfix(blankFree, *dictionary, &conversion);
    out << U8(postfix) << "\n";
    if (postfix == u"error") {
        err << "lyrcalc check: " << ConversionWhere(conversion, blankFree) << "\n";
        return 1;
    }
    return 0;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    RunOptions options;
    std::string configFile;
    std::vector<std::string> channelSpecs;
    auto value = [&](std::size_t& i) -> const std::string* {
        if (i + 1 >= args.size()) {
            err << "lyrcalc run: " << args[i] << " needs a value\n" << kUsage;
            return nullptr;
        }
        return &args[++i];
    };
    auto number = [&](const std::string& option, const std::string& text, double* v) {
        if (ParseDouble(text, v)) return true;
        err << "lyrcalc run: " << option << " " << Shown(text) << " is not a number\n";
        return false;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string* v = nullptr;
        if (a == "-c" || a == "-f" || a == "--server-config" || a == "--start" || a == "--seconds" ||
            a == "--tick-rate" || a == "-o") {
            if (!(v = value(i))) return 2;
        } else {
            err << "lyrcalc run: unknown argument '" << Shown(a) << "'\n" << kUsage;
            return 2;
        }
        if (a == "-c") channelSpecs.push_back(*v);
        if (a == "-f") options.formulas.push_back(*v);
        if (a == "--server-config") configFile = *v;
        if (a == "-o") options.output = *v;
        if (a == "--start" && !number(a, *v, &options.start)) return 2;
        if (a == "--seconds" && !number(a, *v, &options.seconds)) return 2;
        if (a == "--tick-rate") {
            double r = 0;
            if (!number(a, *v, &r)) return 2;
            if (!(r > 0)) {
                err << "lyrcalc run: --tick-rate must be above 0\n";
                return 2;
            }
            options.tickRate = r;
        }
    }
    if (!configFile.empty() && !channelSpecs.empty()) {
        err << "lyrcalc run: give either -c options or --server-config, not both\n";
        return 2;
    }
    std::string why;
    if (!configFile.empty()) {
        auto parsed = server::SimServer::ParseConfigFile(configFile, &why);
        if (!parsed) {
            err << "lyrcalc run: " << configFile << ": " << why << "\n";
            return 2;
        }
        options.channels = std::move(*parsed);
    }
    std::set<std::u16string> names;
    for (const std::string& spec : channelSpecs) {
        auto parsed = ParseChannelOption(spec, &why);
        if (!parsed) {
            err << "lyrcalc run: " << why << "\n";
            return 2;
        }
        if (!names.insert(parsed->name).second) {
            err << "lyrcalc run: -c " << Shown(spec) << ": channel name given twice\n";
            return 2;
        }
        options.channels.push_back(std::move(*parsed));
    }

    RunResult result;
    if (!RunFormulas(options, &result, &why)) {
        err << "lyrcalc run: " << why << "\n";
        return 3;
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "lyrcalc run: %zu formula%s, %d blocks (%g s of server time from %g), tick rate %.6g/s\n",
                  result.formulas.size(), result.formulas.size() == 1 ? "" : "s", result.blocks, result.blocks * 0.1,
                  options.start, result.tickRate);
    out << line;
    for (const FormulaRun& f : result.formulas) {
        std::snprintf(line, sizeof line, "  %-4s n=%-7d %8d Hz  ", f.outputName.c_str(), f.n, 10 * f.n);
        out << line << Shown(f.text) << "\n";
    }
    std::snprintf(line, sizeof line, "wall time %.3f s", result.wallSeconds);
    out << line;
    if (result.wallSeconds > 0) {
        std::snprintf(line, sizeof line, " (%.0f blocks/s)", result.blocks / result.wallSeconds);
        out << line;
    }
    out << "\n";
    if (!options.output.empty()) {
        if (EndsWith(options.output, ".csv")) {
            out << "output: " << options.output << "\n";
        } else {
            out << "output:";
            for (std::size_t s = 0; s < result.formulas.size(); ++s)
                out << " " << F32Writer::PathFor(options.output, static_cast<int>(s));
            out << "\n";
        }
    }
    return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "check") return Check(args, out, err);
    if (args[0] == "run") return Run(args, out, err);
    err << "lyrcalc: unknown command '" << Shown(args[0]) << "'\n" << kUsage;
    return 2;
}

}  // namespace lyr::lyrcalc
