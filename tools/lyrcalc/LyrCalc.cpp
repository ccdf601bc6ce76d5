/*
 * Implements a command-line tool that checks, runs and explains formulas. Main hands the arguments
 * to Check, Run or Functions, which return the exit status and write to the two streams they are
 * given. Run turns its options into a RunOptions and calls RunFormulas, which opens a server,
 * converts and builds one slot per formula and then steps the slots block by block, in order, into
 * an optional output file. A simulated server is moved on by the run itself, a chosen one is
 * waited for. The signal flag and the math error log are global to the process.
 */
#include "tools/lyrcalc/LyrCalc.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "formula/engine/Compiler.h"
#include "formula/engine/FirFilters.h"
#include "formula/runtime/BlockClock.h"
#include "formula/runtime/FormulaSlot.h"
#include "platform/cli/Cli.h"
#include "platform/sound/Sound.h"
#include "platform/text/TextUtf.h"
#include "suite/OpenServer.h"
#include "tools/lyrcalc/Outputs.h"
#include "tools/lyrcalc/Reference.h"

namespace lyr::lyrcalc {

namespace formula = lyr::formula;
namespace server = lyr::server;

namespace {

constexpr double kMaxStart = 1e8;
// At ten blocks a second this allows 1e8 blocks, which still fits the int that the summary prints.
// Run applies the two limits while it parses, RunFormulas again for other callers.
constexpr double kMaxSeconds = 1e7;

const char kUsage[] =
    "usage:\n"
    "  lyrcalc check [-c NAME[=RATE]]... FORMULA\n"
    "  lyrcalc run [-c CHANNEL]... | [--server-config FILE] (-f FORMULA [-u UNITS] | -F FILE)...\n"
    "              [--start T] [--seconds S] [--tick-rate R] [-o OUT]\n"
    "  lyrcalc run --server CHOICE (-f FORMULA [-u UNITS] | -F FILE)... [--seconds S]\n"
    "              [--tick-rate R] [-o OUT]\n"
    "  lyrcalc functions [NAME]\n"
    "  lyrcalc --help | --version\n"
    "Run `lyrcalc COMMAND --help` for a command's options; docs/formulas.md is the formula reference.\n";

const char kCheckUsage[] =
    "usage: lyrcalc check [-c NAME[=RATE]]... FORMULA\n"
    "  Converts FORMULA over a channel table of the given names (each a channel of RATE Hz,\n"
    "  default 1000) and builds its tree as `run` would, so check and run never disagree.\n"
    "  Prints the postfix string, or \"error\" with the character and the reason on standard\n"
    "  error. Exit status 0, 1 for \"error\", 2 for a bad command line.\n";

// An option described here also needs an entry in kValued and a branch in Run, or it is refused as
// unknown or silently ignored.
const char kRunUsage[] =
    "usage: lyrcalc run [-c CHANNEL]... | [--server-config FILE]\n"
    "                   (-f FORMULA [-u UNITS] | -F FILE)... [--start T] [--seconds S]\n"
    "                   [--tick-rate R] [-o OUT]\n"
    "       lyrcalc run --server CHOICE (-f FORMULA [-u UNITS] | -F FILE)... [--seconds S]\n"
    "                   [--tick-rate R] [-o OUT]\n"
    "  Runs each formula in a slot of its own over the simulated server in virtual time, as\n"
    "  fast as the machine computes: 0.1 s blocks from server time T (default 0) for S seconds\n"
    "  (default 1). Slot k's output channel is Fk (F1, F2, ...); a formula may read an earlier\n"
    "  slot's output, e.g. <F1>, never its own or a later one.\n"
    "  --server CHOICE       run in real time against a server instead: sim (the simulated\n"
    "                        server's default channels), sim:CONFIG (the channels of a\n"
    "                        configuration file), lyrserver (the shared server at this user's\n"
    "                        default socket) or lyrserver:SOCKET. The run takes that server's\n"
    "                        channels, starts at its newest complete block and computes each\n"
    "                        block once the server holds its input, for S seconds of the\n"
    "                        server's time; every formula is an output channel Fk of that\n"
    "                        server, which other programs read, until the run ends. Not with\n"
    "                        -c, --server-config or --start. A channel without data for 5 s of\n"
    "                        the server's time, or a server that goes away, ends the run with\n"
    "                        exit status 1 (the files keep what was computed).\n"
    "  -c NAME=RATE:SOURCE[,group=G][,units=U]\n"
    "      an input channel of RATE Hz. SOURCE: sine(F[,A,PHASE]), square(F), triangle(F),\n"
    "      const(V), ramp(SLOPE[,OFFSET]), noise(SIGMA,SEED), file(PATH[,CHANNEL]) with PATH a\n"
    "      .f32 (raw little-endian float32), .csv or sound file (.wav, .flac, ...). G: device\n"
    "      group (channels of one group are delay-corrected among each other).\n"
    "  -c NAME=file(PATH[,CHANNEL])[,...]\n"
    "      a sound-file channel at the file's own rate; a RATE that differs from the file's\n"
    "      rate is refused (the file is not resampled).\n"
    "      Without -c and --server-config: U1, U2 (sampled at 10 kHz: tones of 50 Hz and\n"
    "      120 Hz, group 1) and U3 (sampled at 1 kHz: a 10 Hz triangle).\n"
    "  --server-config FILE  the channels from a configuration file (docs/simserver.md).\n"
    "  -f FORMULA            a formula (see `lyrcalc functions`); -u UNITS after it names its units.\n"
    "  -F FILE               formulas from a file, one a line; blank lines and lines starting\n"
    "                        with # are skipped; a tab and text after a formula give its units.\n"
    "  --tick-rate R         processor ticks per second for the filters whose length follows it\n"
    "                        (firl, firh, firbp, firbs, geterodin); default: measured over 100 ms\n"
    "                        when one of them is used.\n"
    "  -o OUT.csv            a time column and one column per formula, headed by its name,\n"
    "                        formula and units; rows follow the fastest formula, a slower\n"
    "                        formula's cells are empty between its samples.\n"
    "  -o OUT.f32            raw little-endian float32, one file per formula: OUT1.f32, OUT2.f32, ...\n"
    "  -o OUT.wav            float32 WAV at the formula rate, one channel per formula (all formulas\n"
    "                        must run at one rate); RF64 past 4 GiB.\n"
    "  SIGINT or SIGTERM ends a run after its current block, with the files complete (exit 0).\n"
    "  Progress goes to standard error when it is a terminal. Messages of the math error log\n"
    "  (domain errors, filters too short for their band, unreadable files) follow the run on\n"
    "  standard error. Exit status 0, 1 when a formula cannot be converted, built or run or a\n"
    "  file cannot be written, 2 for a bad command line.\n";

const char kFunctionsUsage[] =
    "usage: lyrcalc functions [NAME]\n"
    "  Lists every function, operator and constant of the formula language, or explains one.\n";

// The lossy conversion serves names, units and labels. Formula text goes through the strict one in
// Prepare, where malformed UTF-8 is an error.
std::u16string U16(std::string_view s) { return lyr::Utf8ToUtf16Lossy(s); }
std::string U8(std::u16string_view s) { return lyr::Utf16ToUtf8(s); }

// Shows a formula or argument in messages: one line, not too long, no raw control bytes.
std::string Shown(const std::string& text) {
    // The limit counts the bytes of the input, before escaping, so the text shown can be longer
    // than 120 characters.
    std::string out = lyr::cli::Escape(text.substr(0, 120));
    if (text.size() > 120) out += "...";
    return out;
}

// Backslashes have to be escaped along with the quotes, or a name ending in one would swallow the
// closing quote. The result serves both the configuration line and messages.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Six significant digits without trailing zeros: 44100 gives "44100", 0.5 gives "0.5".
std::string Rate(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", r);
    return buf;
}

// -c NAME=[RATE:]SOURCE[,group=G][,units=U] as a line of the server's configuration syntax;
// `rateGiven` says whether RATE was there.
Result<std::string> ChannelLine(const std::string& spec, bool* rateGiven) {
    // Only the first '=' divides name and source, so those in group=G and units=U stay in the
    // rest.
    const std::size_t eq = spec.find('=');
    const Error form(ErrorCode::InvalidArgument,
                     "-c " + Shown(spec) + ": expected NAME=RATE:SOURCE[,group=G][,units=U] or NAME=file(PATH)");
    // Refusing an empty right side here is what lets rest[0] be read below.
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) return form;
    const std::string name = spec.substr(0, eq);
    // The name goes into a line of configuration, where a line break could begin a second entry.
    if (name.find('\n') != std::string::npos)
        return Error(ErrorCode::InvalidArgument, "-c " + Shown(spec) + ": the name contains a line break");
    std::string rest = spec.substr(eq + 1), rate;
    // A rate is a number; a source is a word followed by "(".
    *rateGiven = (rest[0] >= '0' && rest[0] <= '9') || rest[0] == '.' || rest[0] == '-' || rest[0] == '+';
    if (*rateGiven) {
        // The rate is only cut out here, not checked; the server's configuration parser judges the
        // number.
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos) return form;
        rate = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    // Split the rest at commas outside parentheses: the source, then key=value options.
    std::vector<std::string> parts(1);
    // The depth tells argument commas from option commas: "sine(50,1,0),group=1" splits into
    // "sine(50,1,0)" and "group=1".
    int depth = 0;
    for (char c : rest) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(c);
    }
    if (parts[0].empty()) return Error(ErrorCode::InvalidArgument, "-c " + Shown(spec) + ": no source after the rate");
    // For example, U1=10000:sine(50,1,0),group=1 becomes "U1" rate=10000 source=sine(50,1,0)
    // group=1, with the quotes around U1 in the line. Without a rate the field is left out, and
    // ParseChannelOption decides whether that is allowed.
    std::string line = Quote(name) + (*rateGiven ? " rate=" + rate : std::string()) + " source=" + parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        // A search that starts and ends at position 0 is a test for a prefix.
        if (p.rfind("group=", 0) == 0) {
            line += " group=" + p.substr(6);
        } else if (p.rfind("units=", 0) == 0) {
            // Units are free text that may hold blanks, so they are quoted, unlike the group.
            line += " units=" + Quote(p.substr(6));
        } else {
            return Error(ErrorCode::InvalidArgument,
                         "-c " + Shown(spec) + ": unknown option '" + Shown(p) + "' (expected group=G or units=U)");
        }
    }
    return line;
}

// Where a failed conversion stopped, for people: 1-based character of the blank-free text.
std::string ConversionWhere(const Error& e, const std::u16string& blankFree) {
    std::string where = "at character " + std::to_string(e.position + 1) + " of \"" + Shown(U8(blankFree)) + "\"";
    if (!e.reason.empty()) where += ": " + e.reason;
    return where;
}

std::string Label(std::size_t slot, const std::string& text) {
    return "formula " + std::to_string(slot + 1) + " (" + Shown(text) + ")";
}

// Converts and builds one slot's formula; the error says where and why.
Status Prepare(formula::FormulaSlot& slot, const std::string& text) {
    // Invalid UTF-8 is refused rather than replaced, since a replaced character would make it a
    // different formula.
    const auto wide = lyr::Utf8ToUtf16(text);
    if (!wide) return Error(ErrorCode::InvalidArgument, "not valid UTF-8");
    auto converted = slot.Convert(*wide);
    // The error's position counts characters without blanks, so the message must quote the
    // blank-free text as well, or the number would point at the wrong character.
    if (!converted)
        return Error(ErrorCode::Format, "error " + ConversionWhere(converted.error(), formula::RemoveBlanks(*wide)));
    return {};
}

// The math error log as lines for standard error; empty when nothing was reported.
std::string MathErrors() {
    // Leading line breaks are removed, so that the text follows the caller's prefix directly and a
    // log of nothing but breaks counts as empty.
    std::string log = U8(formula::MathErrorLog());
    while (!log.empty() && log[0] == '\n') log.erase(0, 1);
    return log;
}

}  // namespace

// The option is rewritten as a line of the server's configuration and read by that parser, so both
// ways of naming a channel accept the same sources. What remains here are the rules about the
// rate, which depend on whether it was written in the option.
Result<server::ChannelConfig> ParseChannelOption(const std::string& spec) {
    bool rateGiven = false;
    auto line = ChannelLine(spec, &rateGiven);
    if (!line) return line.error();
    std::string why;
    auto parsed = server::SimServer::ParseConfig(*line, &why);
    // A null result carries its reason in `why`; a result of another size than one is refused,
    // because the caller takes exactly one channel per option.
    if (!parsed || parsed->size() != 1)
        return Error(ErrorCode::InvalidArgument, "-c " + Shown(spec) + ": " + (parsed ? "not one channel" : why));
    server::ChannelConfig channel = std::move(parsed->front());
    const server::SourceSpec& source = channel.source;
    // A file rate above zero means the file states its own rate; raw samples have none and need
    // one from the option.
    const bool soundFile = source.kind == server::SourceSpec::Kind::File && source.fileRate > 0.0f;
    if (!rateGiven && !soundFile)
        return Error(ErrorCode::InvalidArgument,
                     "-c " + Shown(spec) + ": a RATE is needed (NAME=RATE:SOURCE) unless the source is a sound file");
    // Repeating the file's own rate is accepted. A 44100 Hz file given as 48000 is refused,
    // because it would play at the wrong speed.
    if (rateGiven && soundFile && channel.rate != source.fileRate)
        return Error(ErrorCode::InvalidArgument, "-c " + Shown(spec) + ": " + source.path + " is sampled at " +
                                                     Rate(source.fileRate) + " Hz, not " + Rate(channel.rate) +
                                                     " Hz (leave the rate out to use the file's own)");
    return channel;
}

Result<std::vector<FormulaLine>> ReadFormulaFile(const std::string& path) {
    // Binary mode hands over line endings unchanged on every platform; the carriage return of a
    // CRLF file is removed below.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(ErrorCode::NotFound, "-F " + Shown(path) + ": cannot be read");
    std::vector<FormulaLine> lines;
    std::string line;
    // Skipped lines are counted too, so the number in a message matches the line an editor shows.
    for (long number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first character that is not a blank or tab decides, so an indented # also starts a
        // comment.
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
        FormulaLine f;
        // Without a tab the position is npos, and the substr below then takes the whole line as
        // the formula.
        const std::size_t tab = line.find('\t');
        f.formula = line.substr(0, tab);
        if (tab != std::string::npos) {
            f.units = line.substr(tab + 1);
            while (!f.units.empty() && (f.units.front() == ' ' || f.units.front() == '\t')) f.units.erase(0, 1);
        }
        // Reached by a line such as a tab followed by "V": it is not blank, but there is nothing
        // before the tab.
        if (f.formula.find_first_not_of(' ') == std::string::npos)
            return Error(ErrorCode::Format,
                         "-F " + Shown(path) + ": line " + std::to_string(number) + " has units but no formula",
                         number);
        lines.push_back(std::move(f));
    }
    // getline ends the loop both at the end of the file and on a read error; only the latter sets
    // the bad bit, and returning the lines then would hide a cut-off list.
    if (in.bad()) return Error(ErrorCode::Io, "-F " + Shown(path) + ": read error");
    return lines;
}

// Slots count from 0 and names from 1, so slot 0 writes F1. Formulas refer to these names, as in
// <F1>.
std::string OutputName(int slot) { return "F" + std::to_string(slot + 1); }

// Counts processor ticks over a sleep of 100 ms. The sleep lasts at least that long, so the result
// tends to come out slightly high.
double MeasureTickRate() {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned long long t0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned long long t1 = __rdtsc();
    // Dividing by 10 and multiplying by 100 is a factor of 10, from 0.1 s to a second, with the
    // result cut to a multiple of 100: 240,000,000 ticks give 2.4e9.
    return static_cast<double>((t1 - t0) / 10) * 100.0;
#else
    return 1e9;  // no time-stamp counter: count nanoseconds
#endif
}

namespace {

// How long a run against a server waits for the server's clock to have its first block, and
// how far the clock may pass a block whose input has not come before the run gives up on it
// (the channel ended or its source stalled).
constexpr double kFirstBlockWaitSeconds = 5.0;
constexpr double kStallSeconds = 5.0;

// The server a run computes over and the connection its slots use.
struct RunServer {
    // Members are destroyed in reverse order, so the connection goes before the simulated server
    // it belongs to. Keep `sim` declared first.
    std::unique_ptr<server::SimServer> sim;           // a virtual-time run's own server
    std::unique_ptr<server::DataServer> control;      // its connection
    std::unique_ptr<suite::ServerConnection> shared;  // a --server choice
    // Not owned: it points to the connection held by `control` or `shared`, whichever the run
    // uses. Moving a RunServer leaves it valid, because the object pointed to stays where it is.
    server::DataServer* srv = nullptr;
};

Result<RunServer> OpenRunServer(const RunOptions& options) {
    RunServer out;
    std::string why;
    if (options.server.empty()) {
        server::SimServer::Options simOptions;
        // In virtual mode time does not follow the wall clock; RunFormulas moves it on through its
        // VirtualClock, which lets a run go as fast as it computes.
        simOptions.clock = server::SimServer::ClockMode::Virtual;
        out.sim = server::SimServer::Create(
            options.channels.empty() ? server::SimServer::DefaultChannels() : options.channels, simOptions, &why);
        if (!out.sim) return Error(ErrorCode::InvalidArgument, "channels: " + why);
        out.control = out.sim->OpenControl();
        out.srv = out.control.get();
        if (out.srv->Connect() < 0) return Error(ErrorCode::Refused, "the simulated server refused the connection");
        return out;
    }
    out.shared = suite::OpenServer(options.server, &why, server::SimServer::ClockMode::RealTime);
    if (!out.shared) return Error(ErrorCode::InvalidArgument, "--server " + Shown(options.server) + ": " + why);
    out.srv = out.shared->control.Server();
    if (!out.srv || out.srv->Connect() < 0)
        return Error(ErrorCode::Closed, "--server " + Shown(options.server) + ": no server answers");
    // The clock's first block (a server that has just started has none yet).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kFirstBlockWaitSeconds);
    // Written as a negation so that NaN, like a negative time, counts as "no block yet" and keeps
    // the loop waiting.
    while (!(out.srv->GetChannelTime(0) >= 0.0)) {
        if (std::chrono::steady_clock::now() > deadline)
            return Error(ErrorCode::Timeout, "--server " + Shown(options.server) + ": the server's clock has no data");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

// Without a flag a run cannot be interrupted. Relaxed order is enough, since the flag announces no
// other data.
bool Interrupted(const RunOptions& options) {
    return options.interrupt && options.interrupt->load(std::memory_order_relaxed);
}

}  // namespace

// The order of the stages matters. Options are checked before a server is opened; output channels
// exist before formulas are converted; all formulas are converted before the tick rate is settled,
// and that comes before the slots are built. The output file is opened last, when block sizes are
// known. Errors before the loop return at once.
Result<RunResult> RunFormulas(const RunOptions& options) {
    RunResult result;
    const std::size_t count = options.formulas.size();
    if (count == 0) return Error(ErrorCode::InvalidArgument, "no formula given (-f FORMULA or -F FILE)");
    if (count > static_cast<std::size_t>(formula::kMaxSlots))
        return Error(ErrorCode::InvalidArgument, "at most " + std::to_string(formula::kMaxSlots) + " formulas");
    // The ranges are written as negated conditions so that NaN, for which every comparison is
    // false, is refused too.
    if (!(options.seconds >= 0.0 && options.seconds <= kMaxSeconds) ||
        !(options.start >= 0.0 && options.start <= kMaxStart))
        return Error(ErrorCode::InvalidArgument, "--start must be in [0, 1e8] and --seconds in [0, 1e7]");
    if (!options.output.empty() && !IsOutputName(options.output))
        return Error(ErrorCode::InvalidArgument,
                     "-o " + Shown(options.output) + ": the output file must end in .csv, .f32 or .wav");
    const bool realTime = !options.server.empty();
    if (realTime && (!options.channels.empty() || options.start != 0.0))
        return Error(ErrorCode::InvalidArgument,
                     "--server: the run takes the server's channels and starts at its current time "
                     "(no -c, --server-config or --start)");

    auto opened = OpenRunServer(options);
    if (!opened) return opened.error();
    RunServer& runServer = *opened;
    // The reference is valid for the whole function, because `opened` owns the server and is
    // declared before everything that uses it.
    server::DataServer& srv = *runServer.srv;
    // The outputs are created and named before any formula is converted, since a later formula may
    // refer to an earlier one's output.
    if (srv.CreateOutputChannels(static_cast<int32_t>(count)) != 0)
        return Error(ErrorCode::Refused, "the server refused " + std::to_string(count) + " output channels");

    // Every output starts at the clock's rate (the slot's rate until its tree is built).
    const float clockRate = srv.GetChannelRate(0);
    const float minLevel = srv.GetChannelMinLevel(0);
    // The list of units may be shorter than the list of formulas; a formula beyond its end has
    // none.
    auto units = [&](std::size_t s) { return s < options.units.size() ? options.units[s] : std::string(); };
    // Called twice over a slot's life: once below with the clock's rate, and again from the slot's
    // handler when its real output rate is known.
    auto publish = [&](int slot, float rate) {
        srv.SetOutputChannelParams(slot, U16(OutputName(slot)), U16(units(static_cast<std::size_t>(slot))), rate, 10.0f,
                                   minLevel, 0.0f);
    };
    for (std::size_t s = 0; s < count; ++s) publish(static_cast<int>(s), std::trunc(clockRate));

    // Convert every formula first: the tick rate is measured (100 ms) only when a filter needs it.
    std::vector<std::unique_ptr<formula::FormulaSlot>> slots;
    bool needsTicks = false;
    for (std::size_t s = 0; s < count; ++s) {
        // The tick rate of 0 is a placeholder. The real one is set on each slot just before Build,
        // which is the step that needs it.
        auto slot = std::make_unique<formula::FormulaSlot>(static_cast<int>(s), srv, 0.0);
        slot->Errors().SetLabel(U16(OutputName(static_cast<int>(s))));
        // The handler refers to `publish` and through it to other locals. They are declared before
        // `slots`, so they outlive the slots that may call it.
        slot->SetInputRateHandler(
            [&](int forSlot, int, int outputRate) { publish(forSlot, static_cast<float>(outputRate)); });
        slot->FillChannelTable();
        if (Status st = Prepare(*slot, options.formulas[s]); !st)
            return Error(st.error().code, Label(s, options.formulas[s]) + ": " + st.error().reason);
        needsTicks = needsTicks || formula::UsesTickRate(slot->Worker().postfix);
        slots.push_back(std::move(slot));
    }
    // A given tick rate wins, even if no filter needs it. Otherwise it is measured once for all
    // slots, or left at 0, which also keeps it out of Run's summary.
    result.tickRate = options.tickRate ? *options.tickRate : needsTicks ? MeasureTickRate() : 0.0;
    // An output that no formula reads need not go through the simulated server: the run writes
    // it to its file directly (the copy into the server's channel is most of a light formula's
    // time). On a shared server every output is published: other programs read them.
    for (std::size_t s = 0; s < count && !realTime; ++s) {
        int32_t id = 0;
        srv.GetOutputChannelId(static_cast<int32_t>(s), &id);
        bool read = false;
        // With F1 = U1*2 and F2 = <F1>+1, slot F1 has a reader and is published, while F2 has none
        // and goes only to the file.
        for (const auto& other : slots) read = read || other->Uses(id);
        slots[s]->SetPublishing(read);
    }

    // A virtual run starts where it is told; a real-time one at the server's newest complete
    // block, whose data are there at once.
    result.startTime = realTime ? srv.GetChannelTime(0) : options.start;
    // One entry per formula, in slot order, the same order in which the loop below passes the
    // block pointers to the file.
    std::vector<OutputColumn> columns;
    for (std::size_t s = 0; s < count; ++s) {
        formula::FormulaSlot& slot = *slots[s];
        // Must come before Build, because the length of some filters follows from the tick rate.
        slot.Worker().tickRate = result.tickRate;
        if (Status built = slot.Build(); !built)
            return Error(built.error().code, Label(s, options.formulas[s]) + ": " + built.error().reason);
        slot.StartAt(result.startTime);
        FormulaRun run;
        run.text = options.formulas[s];
        run.outputName = OutputName(static_cast<int>(s));
        // The block size is read after Build, when the slot's rate is settled. It is the number of
        // samples in 0.1 s, so the output rate is 10 n.
        run.n = slot.BlockSize();
        columns.push_back({run.outputName, run.text, units(s), run.n});
        result.formulas.push_back(std::move(run));
    }

    // Opened only once every formula has been built, so a formula that fails leaves an existing
    // output file untouched.
    std::unique_ptr<OutputFile> output;
    if (!options.output.empty()) {
        auto file = OpenOutput(options.output, columns);
        if (!file) return file.error();
        output = std::move(*file);
        if (options.output.ends_with(".f32"))
            for (std::size_t s = 0; s < count; ++s)
                result.outputFiles.push_back(F32PathFor(options.output, static_cast<int>(s)));
        else
            result.outputFiles.push_back(options.output);
    }

    // Waits until slot `s` may compute its block: the virtual clock moves the simulated server
    // on; the server's clock is polled until the data are there, the run is interrupted (false),
    // or the data will not come (an error).
    std::unique_ptr<formula::BlockClock> clock;
    if (realTime)
        clock = std::make_unique<formula::ServerClock>();
    else
        clock = std::make_unique<formula::VirtualClock>(*runServer.sim);
    // Returns true when slot `s` can compute, false on an interrupt, or an error that names the
    // formula, its missing input and the time.
    auto await = [&](std::size_t s) -> Result<bool> {
        formula::FormulaSlot& slot = *slots[s];
        for (;;) {
            const formula::BlockClock::Wait wait = clock->Poll(slot, {});
            // Ready is tested before the interrupt, so a block whose input is there is still
            // computed after a signal.
            if (wait == formula::BlockClock::Wait::Ready) return true;
            if (Interrupted(options)) return false;
            const int entry = slot.FirstInputNotReady();
            // A negative entry means that no input channel is missing and the wait is for the
            // clock itself.
            const std::u16string name =
                entry >= 0 ? slot.Dictionary().channels[static_cast<std::size_t>(entry)].name : u"the clock";
            const std::string at = " at t = " + std::to_string(slot.BlockTime());
            // Slots run in order, so an output read by its own or an earlier slot can never have
            // data in time; waiting longer would not help.
            if (wait == formula::BlockClock::Wait::Starved)
                return Error(ErrorCode::InvalidArgument, Label(s, options.formulas[s]) + " reads " + U8(name) +
                                                             ", which has no data" + at +
                                                             " (a formula can read only earlier formulas' outputs)");
            if (srv.GetChannelState(0) == -1) return Error(ErrorCode::Closed, "the server went away" + at);
            // Measured in the server's time, not wall time: a block at 12.3 s is given up once the
            // server's clock has passed 17.3 s. A server whose clock is slow is therefore not
            // mistaken for a stalled channel.
            if (srv.GetChannelTime(0) > slot.BlockTime() + kStallSeconds)
                return Error(ErrorCode::Timeout, Label(s, options.formulas[s]) + " reads " + U8(name) +
                                                     ", which has no data" + at + " while the server's clock is at " +
                                                     std::to_string(srv.GetChannelTime(0)) +
                                                     " (the channel ended or its source stalled)");
        }
    };

    const auto wallStart = std::chrono::steady_clock::now();
    // Rounded to whole blocks of 0.1 s: 1.25 s gives 13 blocks and 0.04 s gives none, in which
    // case the output file is opened and closed without a block.
    const long long blocks = std::llround(options.seconds * 10.0);
    std::optional<lyr::cli::Progress> progress;
    if (options.progress) progress.emplace(options.seconds);
    // Holds one pointer per slot to the block it has just computed. The pointers are used after
    // all slots have stepped, so a slot's block must stay intact until then.
    std::vector<const float*> outputs(count);
    for (long long b = 0; b < blocks && !result.interrupted; ++b) {
        // Slots go in order on this one thread, so a formula may read an earlier slot's output.
        for (std::size_t s = 0; s < count; ++s) {
            // Waiting happens per slot, not per block: a later slot's input may be an output that
            // an earlier slot has produced in this same pass.
            auto ready = await(s);
            if (!ready) {
                // What was computed stays readable: the files are completed before the error.
                Error e = ready.error();
                // A failure to close is added to the first error instead of replacing it, so the
                // cause of the stop is still reported.
                if (output)
                    if (Status st = output->Close(); !st) e.reason += "; " + st.error().reason;
                return e;
            }
            if (!*ready) {
                // An interrupt between slots abandons the block: it is neither written nor
                // counted, so the file holds only blocks for which every formula has its samples.
                result.interrupted = true;
                break;
            }
            formula::FormulaSlot& slot = *slots[s];
            const int n = slot.BlockSize();
            const float* block = slot.Step();
            outputs[s] = block;
            if (options.keepSamples) {
                auto& samples = result.formulas[s].samples;
                // The samples are copied, because the slot's next step may reuse the block it
                // returned.
                samples.insert(samples.end(), block, block + n);
            }
        }
        if (result.interrupted) break;
        // The block's time is computed from its number rather than summed up, so rounding errors
        // do not grow over a long run.
        if (output)
            if (Status st = output->Block(result.startTime + formula::kBlockSeconds * static_cast<double>(b), outputs);
                !st)
                return st.error();
        ++result.blocks;
        if (progress) progress->Update(formula::kBlockSeconds * static_cast<double>(b + 1));
        // A signal during the last block changes nothing, so the run then counts as complete and
        // not as interrupted.
        if (Interrupted(options)) result.interrupted = b + 1 < blocks;
    }
    if (progress) progress->Finish();
    // Covers the waiting and computing of the blocks and their writing; opening the server,
    // building the formulas and the final close are left out.
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // Closed explicitly, since an error while the file is being completed could not be returned
    // from a destructor.
    if (output)
        if (Status st = output->Close(); !st) return st.error();
    return result;
}

namespace {

// Both forms return the exit status for a bad command line, so a caller can report and leave in
// one statement. This one names the option at fault; the other points to the command's help.
int UsageError(std::ostream& err, const char* command, std::string_view option, const std::string& reason) {
    err << "lyrcalc " << command << ": option " << lyr::cli::Escape(option) << ": " << lyr::cli::Escape(reason) << "\n";
    return lyr::cli::kExitUsage;
}

int UsageError(std::ostream& err, const char* command, const std::string& message) {
    err << "lyrcalc " << command << ": " << lyr::cli::Escape(message) << " (see lyrcalc " << command << " --help)\n";
    return lyr::cli::kExitUsage;
}

// Builds the formula over a simulated server with the given channels but never steps the slot.
// Standard output gets the postfix string or the bare word "error", while the explanation goes to
// standard error, so a script can read the result alone.
int Check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::vector<server::ChannelConfig> channels;
    std::optional<std::string> text;
    // args[0] is the command's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (lyr::cli::IsHelp(args[i])) {
            out << kCheckUsage;
            return lyr::cli::kExitOk;
        }
        if (args[i] == "-c") {
            if (++i == args.size()) return UsageError(err, "check", "-c", "needs a channel name");
            const std::string& spec = args[i];
            const std::size_t eq = spec.find('=');
            server::ChannelConfig c;
            // Without '=' the position is npos and the whole text is the name. The constant source
            // is a filler, as only name and rate matter when nothing is computed.
            c.name = U16(spec.substr(0, eq));
            c.source.kind = server::SourceSpec::Kind::Const;
            c.source.amplitude = 0.0;
            c.rate = 1000.0f;
            if (eq != std::string::npos) {
                auto rate = lyr::cli::ParseReal(spec.substr(eq + 1), 1e-6, server::SimServer::kMaxRate);
                if (!rate) return UsageError(err, "check", "-c " + spec, rate.error().reason);
                c.rate = static_cast<float>(*rate);
            }
            if (c.name.empty()) return UsageError(err, "check", "-c " + spec, "empty channel name");
            channels.push_back(std::move(c));
        } else if (!text) {
            text = args[i];
        } else {
            return UsageError(err, "check", "one formula only (quote it)");
        }
    }
    if (!text) return UsageError(err, "check", "no formula");

    // The tree is built over a server holding the named channels, as `run` builds it.
    server::SimServer::Options simOptions;
    simOptions.clock = server::SimServer::ClockMode::Virtual;
    std::string why;
    auto sim = server::SimServer::Create(channels, simOptions, &why);
    if (!sim) return UsageError(err, "check", "-c", why);
    auto control = sim->OpenControl();
    // One output channel is enough, because check handles a single formula in slot 0.
    if (control->Connect() < 0 || control->CreateOutputChannels(1) != 0) {
        err << "lyrcalc check: the simulated server refused the connection\n";
        return lyr::cli::kExitFailure;
    }
    // A fixed tick rate spares check the 100 ms that a measurement takes.
    formula::FormulaSlot slot(0, *control, 2.4e9);
    slot.FillChannelTable();
    if (Status st = Prepare(slot, *text); !st) {
        out << "error\n";
        err << "lyrcalc check: " << lyr::cli::Escape(st.error().reason) << "\n";
        return lyr::cli::kExitFailure;
    }
    // The log belongs to the process. Clearing it here makes what is printed at the end come from
    // Build alone.
    formula::ClearMathErrorLog();
    if (Status built = slot.Build(); !built) {
        out << "error\n";
        err << "lyrcalc check: the postfix string " << Quote(U8(slot.Worker().postfix))
            << " cannot be built: " << built.error().reason << "\n";
        formula::ClearMathErrorLog();
        return lyr::cli::kExitFailure;
    }
    out << U8(slot.Worker().postfix) << "\n";
    // Messages logged by a build that succeeded are only warnings: the postfix string is still
    // printed and the exit status stays 0.
    if (const std::string log = MathErrors(); !log.empty()) err << "lyrcalc check: " << log << "\n";
    return lyr::cli::kExitOk;
}

int Functions(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() > 2) return UsageError(err, "functions", "one name at most");
    if (args.size() == 2 && lyr::cli::IsHelp(args[1])) {
        out << kFunctionsUsage;
        return lyr::cli::kExitOk;
    }
    if (args.size() == 2) {
        const ReferenceEntry* e = FindReference(args[1]);
        if (!e) return UsageError(err, "functions", "no function, operator or constant named " + Quote(Shown(args[1])));
        out << FormatEntry(*e);
        return lyr::cli::kExitOk;
    }
    std::string kind;
    for (const ReferenceEntry& e : Reference()) {
        // A heading is printed whenever the kind changes, so the reference table has to keep
        // entries of one kind together, or a heading would appear twice.
        if (kind != e.kind) {
            kind = e.kind;
            out << (kind == "function" ? "Functions" : kind == "operator" ? "\nOperators" : "\nConstants") << ":\n";
        }
        std::string first = e.text;
        // The list shows only the first sentence, up to and including its full stop; a stop
        // without a blank after it, as in 0.5, does not end it.
        if (const std::size_t stop = first.find(". "); stop != std::string::npos) first = first.substr(0, stop + 1);
        char line[64];
        // Signatures are padded to 36 characters so the descriptions line up. A longer one pushes
        // its description to the right, and snprintf cuts the text at 63 characters.
        std::snprintf(line, sizeof line, "  %-36s ", e.signature);
        out << line << first << "\n";
    }
    out << "\n`lyrcalc functions NAME` explains one; docs/formulas.md has the rules that surprise.\n";
    return lyr::cli::kExitOk;
}

// Set by SIGINT and SIGTERM while a run is on (a lock-free store: async-signal-safe).
std::atomic<bool> g_interrupt{false};

// Does nothing but set the flag, as a signal handler may call very little; RunFormulas notices it
// between waits and blocks.
void OnInterrupt(int) { g_interrupt.store(true, std::memory_order_relaxed); }

// SIGINT and SIGTERM set g_interrupt while the object lives; the previous handlers come back after.
class InterruptSignals {
public:
    InterruptSignals() {
        // The flag is cleared before the handlers are installed. The other way round, a signal
        // arriving in between would be wiped out.
        g_interrupt.store(false);
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR, so a
        // signal is less likely to turn a write to the output into an error.
        sa.sa_flags = SA_RESTART;
        // Remembering which handlers were really replaced keeps the destructor from restoring a
        // handler that was never saved.
        m_int = sigaction(SIGINT, &sa, &m_oldInt) == 0;
        m_term = sigaction(SIGTERM, &sa, &m_oldTerm) == 0;
    }
    ~InterruptSignals() {
        if (m_int) sigaction(SIGINT, &m_oldInt, nullptr);
        if (m_term) sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    // A copy would restore the old handlers when it is destroyed, while the original still counts
    // on its own.
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;

private:
    struct sigaction m_oldInt {
    }, m_oldTerm{};
    bool m_int = false, m_term = false;
};

// Mistakes in the options return 2 before anything runs, whereas an error from RunFormulas returns
// 1. That is why some limits that RunFormulas also checks are tested here first.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    RunOptions options;
    std::string configFile;
    std::vector<std::string> channelSpecs;
    // Every option of run takes a value, so this one set both recognises an option and says that
    // the next argument belongs to it.
    static const std::set<std::string> kValued = {"-c",      "-f",        "-F",          "-u", "--server-config",
                                                  "--start", "--seconds", "--tick-rate", "-o", "--server"};
    bool startGiven = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (lyr::cli::IsHelp(a)) {
            out << kRunUsage;
            return lyr::cli::kExitOk;
        }
        if (!kValued.count(a)) return UsageError(err, "run", "unknown argument '" + Shown(a) + "'");
        if (i + 1 >= args.size()) return UsageError(err, "run", a, "needs a value");
        const std::string& v = args[++i];
        // Reports a bad number itself and returns false; the comma drops the status from
        // UsageError, so each caller returns the usage status on its own.
        auto number = [&](double min, double max, double* into) {
            auto parsed = lyr::cli::ParseReal(v, min, max);
            if (!parsed) return UsageError(err, "run", a, parsed.error().reason), false;
            *into = *parsed;
            return true;
        };
        if (a == "-c") {
            channelSpecs.push_back(v);
        } else if (a == "-f") {
            options.formulas.push_back(v);
        } else if (a == "-u") {
            // The units list is never longer than the formulas. If it is already as long, the last
            // formula has its units, so a second -u, or one right after -F, is refused.
            if (options.formulas.empty() || options.units.size() >= options.formulas.size())
                return UsageError(err, "run", a, "follows a -f FORMULA and names its units");
            // Formulas without units are filled in with empty text to keep both lists in step: -f
            // A -f B -u V gives the units "" and "V".
            options.units.resize(options.formulas.size() - 1);
            options.units.push_back(v);
        } else if (a == "-F") {
            auto lines = ReadFormulaFile(v);
            if (!lines) return UsageError(err, "run", a, lines.error().reason);
            for (FormulaLine& f : *lines) {
                // Earlier -f formulas without units are padded first, so that each line's units
                // land at its formula's index.
                options.units.resize(options.formulas.size());
                options.formulas.push_back(std::move(f.formula));
                options.units.push_back(std::move(f.units));
            }
        } else if (a == "--server-config") {
            configFile = v;
        } else if (a == "--server") {
            // The lengths 4 and 10 are those of "sim:" and "lyrserver:", so a prefix with nothing
            // after it is refused.
            const bool known = v == "sim" || v == "lyrserver" || (v.rfind("sim:", 0) == 0 && v.size() > 4) ||
                               (v.rfind("lyrserver:", 0) == 0 && v.size() > 10);
            if (!known)
                return UsageError(err, "run", a,
                                  Quote(Shown(v)) + " is not sim, sim:CONFIG, lyrserver or lyrserver:SOCKET");
            options.server = v;
        } else if (a == "-o") {
            if (!IsOutputName(v)) return UsageError(err, "run", a, Quote(Shown(v)) + " must end in .csv, .f32 or .wav");
            options.output = v;
        } else if (a == "--start") {
            if (!number(0.0, kMaxStart, &options.start)) return lyr::cli::kExitUsage;
            // Recorded separately because --start 0 looks like the default afterwards, yet must
            // still be refused together with --server.
            startGiven = true;
        } else if (a == "--seconds") {
            if (!number(0.0, kMaxSeconds, &options.seconds)) return lyr::cli::kExitUsage;
        } else if (a == "--tick-rate") {
            double r = 0;
            if (!number(1.0, 1e13, &r)) return lyr::cli::kExitUsage;
            options.tickRate = r;
        }
    }
    if (options.formulas.empty()) return UsageError(err, "run", "no formula given (-f FORMULA or -F FILE)");
    if (options.formulas.size() > static_cast<std::size_t>(formula::kMaxSlots))
        return UsageError(err, "run", "at most " + std::to_string(formula::kMaxSlots) + " formulas");
    if (!configFile.empty() && !channelSpecs.empty())
        return UsageError(err, "run", "give either -c options or --server-config, not both");
    if (!options.server.empty() && (!configFile.empty() || !channelSpecs.empty() || startGiven))
        return UsageError(err, "run",
                          "--server runs over that server's channels from its current time: no -c, --server-config "
                          "or --start (use --server sim:CONFIG for a configuration in real time)");
    std::string why;
    if (!configFile.empty()) {
        auto parsed = server::SimServer::ParseConfigFile(configFile, &why);
        if (!parsed) return UsageError(err, "run", "--server-config", Shown(configFile) + ": " + why);
        options.channels = std::move(*parsed);
    }
    // Names are compared after conversion to UTF-16, in the form in which the channels carry them.
    std::set<std::u16string> names;
    for (const std::string& spec : channelSpecs) {
        auto parsed = ParseChannelOption(spec);
        if (!parsed) return UsageError(err, "run", "-c", parsed.error().reason);
        if (!names.insert(parsed->name).second)
            return UsageError(err, "run", "-c", Shown(spec) + ": channel name given twice");
        options.channels.push_back(std::move(*parsed));
    }
    // A cut-off recording plays as far as it goes; say so rather than loop it silently.
    for (const server::ChannelConfig& c : options.channels) {
        // Files without a rate of their own have no header whose frame count could be compared, so
        // they are passed over.
        if (c.source.kind != server::SourceSpec::Kind::File || !(c.source.fileRate > 0.0f)) continue;
        auto reader = lyr::sound::SoundReader::Open(c.source.path);
        // The file is opened here just for its header. If that fails nothing is said at this
        // point, as this pass only gives warnings.
        if (reader && reader->Info().truncated)
            err << "lyrcalc run: channel " << lyr::cli::Escape(U8(c.name)) << ": " << lyr::cli::Escape(c.source.path)
                << " ends after " << reader->Info().frames << " frames, its header says "
                << reader->Info().declaredFrames << "; it is played as far as it goes\n";
    }
    options.progress = true;  // shown only when standard error is a terminal

    // SIGINT and SIGTERM end the run after the current block with its files complete.
    InterruptSignals signals;
    // The flag outlives the run, and the handlers stay in place until this function returns, so a
    // signal during the summary does not kill the program either.
    options.interrupt = &g_interrupt;
    formula::ClearMathErrorLog();
    auto run = RunFormulas(options);
    // Printed before the result is looked at, because the messages may explain a run that failed
    // as well as one that finished.
    if (const std::string log = MathErrors(); !log.empty()) err << "lyrcalc run: math error log:\n" << log << "\n";
    if (!run) {
        err << "lyrcalc run: " << lyr::cli::Escape(run.error().reason) << "\n";
        return lyr::cli::kExitFailure;
    }
    const RunResult& result = *run;
    char line[200];
    std::snprintf(line, sizeof line, "lyrcalc run: %zu formula%s, %d blocks (%g s of server time from %.6g)",
                  result.formulas.size(), result.formulas.size() == 1 ? "" : "s", result.blocks, result.blocks * 0.1,
                  result.startTime);
    out << line;
    if (!options.server.empty()) out << ", real time on " << Shown(options.server);
    if (result.interrupted) out << ", interrupted";
    if (result.tickRate > 0) {
        std::snprintf(line, sizeof line, ", tick rate %.6g/s", result.tickRate);
        out << line;
    }
    out << "\n";
    for (const FormulaRun& f : result.formulas) {
        // A block lasts 0.1 s, so a slot with n = 1000 samples a block runs at 10,000 Hz.
        std::snprintf(line, sizeof line, "  %-4s n=%-7d %8d Hz  ", f.outputName.c_str(), f.n, 10 * f.n);
        out << line << Shown(f.text) << "\n";
    }
    std::snprintf(line, sizeof line, "wall time %.3f s", result.wallSeconds);
    out << line;
    // A run without blocks can take no measurable time; the test avoids a division by zero.
    if (result.wallSeconds > 0) {
        std::snprintf(line, sizeof line, " (%.0f blocks/s)", result.blocks / result.wallSeconds);
        out << line;
    }
    out << "\n";
    if (!result.outputFiles.empty()) {
        out << "output:";
        for (const std::string& f : result.outputFiles) out << " " << f;
        out << "\n";
    }
    return lyr::cli::kExitOk;
}

}  // namespace

// Help that was asked for goes to standard output with status 0; the same text after a missing or
// unknown command goes to standard error with the usage status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kUsage;
        return lyr::cli::kExitUsage;
    }
    if (lyr::cli::IsHelp(args[0])) {
        out << kUsage;
        return lyr::cli::kExitOk;
    }
    if (lyr::cli::IsVersion(args[0])) {
        out << "lyrcalc " << lyr::cli::kVersion << "\n";
        return lyr::cli::kExitOk;
    }
    // The full list is passed on with the command still at index 0, which is why the commands read
    // their own arguments from index 1.
    if (args[0] == "check") return Check(args, out, err);
    if (args[0] == "run") return Run(args, out, err);
    if (args[0] == "functions") return Functions(args, out, err);
    err << "lyrcalc: unknown command '" << Shown(args[0]) << "'\n" << kUsage;
    return lyr::cli::kExitUsage;
}

}  // namespace lyr::lyrcalc
