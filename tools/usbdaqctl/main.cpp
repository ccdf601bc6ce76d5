// usbdaqctl: list acquisition devices, print and set parameter block fields, start and
// stop streams, record the input stream from the mapped ring, send any control code.
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/DriverHost.h"
#include "drivers/common/DspProtocol.h"
#include "drivers/common/InterfaceClasses.h"
#include "platform/cli/Cli.h"
#include "platform/wdf/ControlProtocol.h"
#include "platform/wdf/client/DeviceClient.h"
#include "tools/usbdaqctl/RingReader.h"
#include "tools/usbdaqctl/SampleSink.h"

using namespace lyr::usbdaq;
using lyr::Error;
using lyr::ErrorCode;
using lyr::wdf::client::DeviceHandle;
namespace cli = lyr::cli;

namespace {

constexpr const char* kProgram = "usbdaqctl";

// Goes to standard output because it answers a request for help; wrong arguments are reported
// through cli::UsageError instead.
void Usage() {
    std::printf(
        "usage: usbdaqctl [--run-dir DIR] [--driver NAME] [-d DEVICE] COMMAND ...\n"
        "       usbdaqctl help | --help | --version\n"
        "  list                       devices under the run folder (of driver NAME only, e.g. usbdaqB)\n"
        "  get [FIELD ...]            print the parameter block (all fields or the named ones)\n"
        "  set FIELD=VALUE ...        change fields and send them (set-parameters); FIELD[i] for arrays\n"
        "  ring in|out SAMPLES        set the used ring length (1 to 4294967295)\n"
        "  start in|out | stop in|out start or stop a stream\n"
        "  stream SECONDS FILE        record the input stream to FILE (16-bit samples as the ring holds them)\n"
        "  stream SECONDS --wav FILE  record it as a float32 WAV file: one channel per input channel, in\n"
        "                             volts (the block's channel weights), at the block's adcRate\n"
        "  ioctl CODE [BLOCKFILE] [--size N] [--out FILE]  send a control code with a raw block\n"
        "DEVICE is a socket path or an index of \"list\" (default 0). Samples the driver overwrote\n"
        "before they were copied are counted as lost and recorded as 0. Every command takes --help.\n"
        "An emulated module with packet_rate = 0 sends as fast as the reader takes its packets, so a\n"
        "reader slower than the module loses some; \"stream\" says how many.\n");
}

// The device choice from the command line and the connection made from it. The options are filled
// in first, then Open turns them into a handle, and the commands send their control codes through
// it.
struct Ctl {
    std::string runDir = lyr::wdf::client::RunDir();
    std::string device;
    const char* interfaceClass = nullptr;  // --driver: only that driver's devices
    // Null until Open succeeds. Call and Holder use it without a check, so a command must see Open
    // return 0 before it calls either.
    std::unique_ptr<DeviceHandle> handle;

    // (class, socket path) of every device in view, in the order "list" numbers them.
    std::vector<std::pair<std::string, std::string>> Devices() const {
        // Open picks from this same list, so an index printed by "list" holds for other commands
        // only with the same --driver and --run-dir: under --driver the numbering starts again at
        // 0 for that driver's devices.
        if (!interfaceClass) return lyr::wdf::client::FindAllDevices(runDir);
        std::vector<std::pair<std::string, std::string>> out;
        for (std::string& path : lyr::wdf::client::FindDevices(interfaceClass, runDir))
            out.emplace_back(interfaceClass, std::move(path));
        return out;
    }

    // 0 when open, else the exit code.
    int Open() {
        std::string path = device;
        // A device text with a slash is taken as a socket path and used as it stands. Anything
        // else must be an index, and an empty text means index 0, so "-d 2" opens the third device
        // listed.
        if (path.empty() || path.find('/') == std::string::npos) {
            auto all = Devices();
            std::size_t index = 0;
            if (!path.empty()) {
                auto n = cli::ParseUnsigned(path, 0, 1u << 20);
                if (!n) return cli::UsageError(kProgram, "-d", n.error());
                index = static_cast<std::size_t>(*n);
            }
            // Also catches the empty list, where even the default index 0 is out of range.
            if (index >= all.size()) {
                std::fprintf(stderr, "usbdaqctl: no device %zu under \"%s\" (%zu found)\n", index,
                             cli::Escape(runDir).c_str(), all.size());
                return cli::kExitFailure;
            }
            path = all[index].second;
        }
        std::string error;
        handle = DeviceHandle::Open(path, &error);
        if (!handle) {
            std::fprintf(stderr, "usbdaqctl: %s\n", cli::Escape(error).c_str());
            return cli::kExitFailure;
        }
        return 0;
    }

    // Sends the block and receives the answer in the same memory, so *p is both request and reply.
    // True means only that the call reached the driver and completed with success; the driver's
    // own verdict is in the block's result, which the caller has to check.
    bool Call(std::uint32_t code, DSP_PARAMS* p) {
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
        // Failure here means the request did not get through, so the reason comes from the handle.
        // A request that did complete but was refused is reported below by its status.
        if (!handle->DeviceIoControl(code, p, sizeof *p, p, sizeof *p, &bytes, &status)) {
            std::fprintf(stderr, "usbdaqctl: %s\n", handle->LastError().c_str());
            return false;
        }
        if (status != lyr::wdf::STATUS_SUCCESS) {
            std::fprintf(stderr, "usbdaqctl: control code 0x%06X completed with status 0x%08X\n", code, status);
            return false;
        }
        return true;
    }

    // Who holds the direction's stream, as the host knows it.
    StreamHolder Holder(int direction) {
        // The query takes the direction as four little-endian bytes, 0 for in and 1 for out, the
        // values Direction returns.
        std::uint8_t in[4];
        lyr::wdf::StoreLe<std::uint32_t>(in, 0, static_cast<std::uint32_t>(direction));
        StreamHolder h{};
        std::uint32_t bytes = 0;
        // Starts as a failure value, so the answer counts only if the query itself sets the status
        // to 0.
        lyr::wdf::NTSTATUS status = 1;
        if (!handle->HostQuery(static_cast<std::uint32_t>(HostQuery::StreamHolder), in, sizeof in, &h, sizeof h, &bytes,
                               &status) ||
            status != 0 || bytes != sizeof h)
            return StreamHolder{};
        return h;
    }
};

// Formats element i of a field, reading at i times the element size from the field's start:
// element 3 of a U32 array is bytes 12 to 15. The caller keeps i below the field's count; a text
// field is one value and ignores i.
std::string FieldValue(const DSP_PARAMS& p, const FieldInfo& f, unsigned i) {
    const std::uint8_t* b = p.bytes() + f.offset;
    char s[64];
    switch (f.type) {
        case FieldType::U8: std::snprintf(s, sizeof s, "%u", b[i]); break;
        case FieldType::U16: std::snprintf(s, sizeof s, "%u", lyr::wdf::LoadLe<std::uint16_t>(b, 2 * i)); break;
        case FieldType::U32: std::snprintf(s, sizeof s, "%" PRIu32, lyr::wdf::LoadLe<std::uint32_t>(b, 4 * i)); break;
        case FieldType::U64: std::snprintf(s, sizeof s, "%" PRIu64, lyr::wdf::LoadLe<std::uint64_t>(b, 8 * i)); break;
        // Seventeen significant digits are enough to give back the same double when the text is
        // parsed again, so a value printed by "get" can be passed to "set" unchanged.
        case FieldType::F64: std::snprintf(s, sizeof s, "%.17g", lyr::wdf::LoadLe<double>(b, 8 * i)); break;
        case FieldType::Text:
            return "\"" +
                   cli::Escape(std::string(reinterpret_cast<const char*>(b),
                                           strnlen(reinterpret_cast<const char*>(b), f.count))) +
                   "\"";
    }
    return s;
}

void PrintField(const DSP_PARAMS& p, const FieldInfo& f) {
    std::string line = std::string(f.name) + " = ";
    // The count of a text field is its size in bytes, not a number of values, so it is printed
    // once.
    unsigned n = f.type == FieldType::Text ? 1 : f.count;
    for (unsigned i = 0; i < n; ++i) line += (i ? ", " : "") + FieldValue(p, f, i);
    std::printf("%s\n", line.c_str());
}

bool EndsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    // The length test comes first because the subtraction would wrap around for a string shorter
    // than the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Parses FIELD=VALUE into the block; 0 on success, else the exit code (message printed).
int SetField(DSP_PARAMS& p, const std::string& assignment) {
    // Splits at the first equals sign, so a text value may itself contain more of them.
    auto eq = assignment.find('=');
    if (eq == std::string::npos) return cli::UsageError(kProgram, "\"" + assignment + "\" is not FIELD=VALUE");
    std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    std::uint64_t index = 0;
    if (auto br = name.find('['); br != std::string::npos) {
        if (name.back() != ']') return cli::UsageError(kProgram, "\"" + name + "\" is not FIELD[INDEX]");
        // Takes what stands between the brackets: for "w[3]" the bracket is at 1 and the length is
        // 4, which gives one character from position 2, "3". The closing bracket was checked
        // above, so the length cannot go below zero.
        auto i = cli::ParseUnsigned(std::string_view(name).substr(br + 1, name.size() - br - 2), 0, 1u << 16);
        if (!i) return cli::UsageError(kProgram, "set " + name, i.error());
        index = *i;
        // Drops the index so that the bare field name is left for the lookup and for the frequency
        // test further down. Without brackets the index stays 0, the first element.
        name.resize(br);
    }
    const FieldInfo* f = FindField(name.c_str());
    if (!f) {
        std::fprintf(stderr, "usbdaqctl: no field \"%s\"\n", cli::Escape(name).c_str());
        return cli::kExitUsage;
    }
    // The index scales straight into a write offset below, so this check keeps the store inside
    // the field. Text is exempt because its branch does not use the index.
    if (f->type != FieldType::Text && index >= f->count) {
        std::fprintf(stderr, "usbdaqctl: %s has %u elements, index %" PRIu64 " is out of range\n", f->name, f->count,
                     index);
        return cli::kExitUsage;
    }
    std::uint8_t* b = p.bytes() + f->offset;
    const std::string option = "set " + std::string(f->name);
    if (f->type == FieldType::Text) {
        // Clears the whole field first, so no tail of a longer old text remains. At most count - 1
        // bytes are then copied, which keeps a terminating zero; a longer value is cut without a
        // message.
        std::memset(b, 0, f->count);
        std::memcpy(b, value.data(), std::min<std::size_t>(value.size(), f->count - 1));
        return 0;
    }
    if (f->type == FieldType::F64) {
        // Rates and clocks are frequencies: positive. Other values may take any sign.
        const bool frequency = EndsWith(name, "Rate") || EndsWith(name, "Clock");
        auto v = cli::ParseReal(value, frequency ? 0.0 : -1e300, 1e300);
        // The lower bound of 0 alone would let zero through, so zero is turned into an error here
        // and reported like a parse failure.
        if (v && frequency && !(*v > 0))
            v = Error(ErrorCode::InvalidArgument, "\"" + cli::Escape(value) + "\" is not a positive frequency");
        if (!v) return cli::UsageError(kProgram, option, v.error());
        lyr::wdf::StoreLe<double>(b, 8 * index, *v);
        return 0;
    }
    // The range follows the field's width, so 256 for a U8 field is refused rather than cut to 0
    // by the casts below.
    const std::uint64_t max = f->type == FieldType::U8    ? 0xFF
                              : f->type == FieldType::U16 ? 0xFFFF
                              : f->type == FieldType::U32 ? 0xFFFFFFFFull
                                                          : ~0ull;
    auto v = cli::ParseUnsigned(value, 0, max);
    if (!v) return cli::UsageError(kProgram, option, v.error());
    switch (f->type) {
        case FieldType::U8: b[index] = static_cast<std::uint8_t>(*v); break;
        case FieldType::U16: lyr::wdf::StoreLe<std::uint16_t>(b, 2 * index, static_cast<std::uint16_t>(*v)); break;
        case FieldType::U32: lyr::wdf::StoreLe<std::uint32_t>(b, 4 * index, static_cast<std::uint32_t>(*v)); break;
        default: lyr::wdf::StoreLe<std::uint64_t>(b, 8 * index, *v); break;
    }
    return 0;
}

// Gives the number the parameter block uses for a direction, or -1 with the message already
// printed, in which case callers just return the usage exit code.
int Direction(const std::string& s) {
    if (s == "in") return 0;
    if (s == "out") return 1;
    std::fprintf(stderr, "usbdaqctl: direction \"%s\" is neither in nor out\n", cli::Escape(s).c_str());
    return -1;
}

// Turns the driver's result into the exit code: 0 stays 0 and every other result becomes 1, so the
// exact number is found only in the printed line.
int ReportResult(const char* what, std::uint32_t result) {
    std::printf("%s: result %u\n", what, result);
    return result == 0 ? 0 : 1;
}

// Why the driver ended a stream, from the stop reason in the block's result.
std::string EndReason(std::uint32_t result) {
    switch (result) {
        case 0:
        case 1:
        case 12: return "the stream was stopped by another client";
        case 9: return "a transfer failed (the module may have been unplugged), stop reason 9";
        default: return "the driver ended the stream with stop reason " + std::to_string(result);
    }
}

// The input channels' volts per count, in the order the ring interleaves them (the set bits
// of the channel mask): a channel's own weight, else the module's count weight.
std::vector<float> ChannelWeights(const DSP_PARAMS& p) {
    std::vector<float> w;
    const std::uint32_t mask = p.adcChannelMask;
    // Walks the mask from bit 0 up and stops once adcChannelCount weights are found. Mask 0b101
    // with a count of 2 gives the weights of channels 0 and 2. Fewer set bits than the count give
    // a shorter list, and an empty mask gives none.
    for (unsigned ch = 0; ch < 32 && w.size() < p.adcChannelCount; ++ch) {
        if (!(mask & (1u << ch))) continue;
        const std::uint32_t bits = p.adcChannelWeightBits[ch];
        // The weight is stored as the bit pattern of a float. All zeros and all ones both mean
        // that the channel has no weight of its own, and the module-wide count weight is used
        // instead.
        w.push_back(bits != 0 && bits != 0xFFFFFFFFu ? std::bit_cast<float>(bits)
                                                     : static_cast<float>(p.adcCountWeight.get()));
    }
    return w;
}

// Records in a fixed order: read the block, open the file, map the ring, start the stream, copy
// until the time is up or the stream ends, then stop, unmap and close the file. Opening the file
// before the start means a bad path fails without touching the stream. Returns 0 only for a
// full-length recording without losses.
int Stream(Ctl& c, double seconds, const std::string& path, bool wav) {
    DSP_PARAMS p{};
    if (!c.Call(IOCTL_DSP_GET_PARAMS, &p)) return 1;
    const std::uint32_t S = p.adcSamplesPerPacket, P = p.adcPacketsPerTransfer;
    std::unique_ptr<lyr::usbdaqctl::SampleSink> sink;
    std::string error;
    if (wav) {
        const std::vector<float> weights = ChannelWeights(p);
        const double rate = p.adcRate;
        // The WAV sink divides by the channel count and the header needs a whole rate, so both are
        // checked here. Written as a negated range, the test also refuses a rate that is not a
        // number.
        if (weights.empty() || !(rate >= 1 && rate < 2147483648.0)) {
            std::fprintf(stderr, "usbdaqctl: cannot record a WAV file: %zu input channels at %g Hz\n", weights.size(),
                         rate);
            return 1;
        }
        sink = lyr::usbdaqctl::OpenWavSink(path, weights, static_cast<int>(std::lround(rate)), &error);
    } else {
        sink = lyr::usbdaqctl::OpenRawSink(path, &error);
    }
    if (!sink) {
        std::fprintf(stderr, "usbdaqctl: %s\n", cli::Escape(error).c_str());
        return 1;
    }
    DSP_PARAMS m{};
    // The call can complete with success while the driver still refuses the mapping, so the result
    // is tested as well before the address is used.
    if (!c.Call(IOCTL_DSP_MAP_RING, &m) || m.result != 0) {
        std::fprintf(stderr, "usbdaqctl: mapping the input ring failed (result %u)\n", m.result.get());
        return 1;
    }
    // The driver writes the ring while it is read here, so samples may change under the copy.
    // RingReader deals with that by looking at the head again after copying.
    const auto* ring = reinterpret_cast<const std::uint16_t*>(m.adcRingUserAddress.get());
    const std::uint32_t R = m.adcRingSamples;
    auto unmap = [&] {
        DSP_PARAMS u{};
        // The address names the mapping to release; the rest of the block stays zero.
        u.adcRingUserAddress = m.adcRingUserAddress.get();
        (void)c.Call(IOCTL_DSP_UNMAP_RING, &u);
    };
    // A zeroed block has direction 0, the input stream. The stop block further down relies on the
    // same.
    DSP_PARAMS s{};
    if (!c.Call(IOCTL_DSP_START, &s)) return 1;
    if (s.result != 0) {
        // Result 1 is the one that can mean the stream already runs, so only then is the host
        // asked who holds it. If no holder is found, the plain result is printed instead.
        const StreamHolder holder = s.result == 1 ? c.Holder(0) : StreamHolder{};
        if (holder.running && holder.processId)
            std::fprintf(stderr,
                         "usbdaqctl: the input stream already runs, started by process %u (\"usbdaqctl stop in\" "
                         "stops it)\n",
                         holder.processId.get());
        else if (holder.running)
            std::fprintf(stderr, "usbdaqctl: the input stream already runs (\"usbdaqctl stop in\" stops it)\n");
        else
            std::fprintf(stderr, "usbdaqctl: start failed with result %u\n", s.result.get());
        unmap();
        return 1;
    }
    // The last argument is the transfer length in samples: 160 samples per packet and 4 packets
    // per transfer make 640.
    lyr::usbdaqctl::RingReader reader(ring, R, S, S * P);
    std::vector<std::uint16_t> buffer;
    // Zero stands for no packet seen yet. A head that still reports packet 0 equals lastNum, so
    // nothing is copied until the first packet is published.
    std::uint64_t firstNum = 0, lastNum = 0;
    std::string ended;  // why the stream ended before its time, empty while it runs
    bool hostGone = false;
    // Asks the driver for its current write position and packet number. The loop calls it to find
    // new data and passes it to the reader for the second look after a copy, so either look may
    // record that the stream ended. An empty return means the host no longer answers.
    auto head = [&]() -> std::optional<lyr::usbdaqctl::RingHead> {
        DSP_PARAMS g{};
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 1;
        if (!c.handle->DeviceIoControl(IOCTL_DSP_GET_PARAMS, &g, sizeof g, &g, sizeof g, &bytes, &status) ||
            status != 0) {
            // Keeps the first reason: a host that vanishes after the stream has already ended does
            // not replace the earlier explanation.
            if (ended.empty()) ended = "the driver host went away (" + c.handle->LastError() + ")";
            hostGone = true;
            return std::nullopt;
        }
        // Only notes the end and still returns the head, because packets published before the stop
        // may not have been copied yet.
        if (!g.adcRunning && ended.empty()) ended = EndReason(g.result);
        return lyr::usbdaqctl::RingHead{g.adcWritePosition, g.adcPacketNumber};
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    bool writeFailed = false;
    while (elapsed() < seconds && !hostGone) {
        const std::optional<lyr::usbdaqctl::RingHead> now = head();
        if (!now) break;
        // New packets are taken before the end is considered. After a stop the loop therefore goes
        // round again until the packet number no longer changes, and only then leaves.
        if (now->packet != lastNum) {
            if (!firstNum) firstNum = now->packet;
            lastNum = now->packet;
            // The reader appends to the buffer, so it is emptied first; otherwise earlier samples
            // would be written to the file again.
            buffer.clear();
            reader.Step(*now, head, &buffer);
            if (!sink->Write(buffer.data(), buffer.size(), &error)) {
                writeFailed = true;
                break;
            }
        } else if (!ended.empty()) {
            break;  // the stream ended and everything it wrote is taken
        } else {
            // Sleeps briefly when no packet has arrived, so waiting does not keep a processor
            // busy. A longer sleep would let the writer get further ahead and raise the risk of
            // losing samples.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Taken before the stop and the close, so the time they need does not lower the printed rate.
    const double t = elapsed();
    // With the host gone there is nobody to take the stop or the unmap, and both calls would only
    // print further errors.
    if (!hostGone) {
        DSP_PARAMS stop{};
        (void)c.Call(IOCTL_DSP_STOP, &stop);
        unmap();
    }
    // Skipped after a failed write so that the first error is the one shown.
    if (!writeFailed && !sink->Close(&error)) writeFailed = true;
    if (writeFailed) {
        std::fprintf(stderr, "usbdaqctl: %s\n", cli::Escape(error).c_str());
        return 1;
    }
    // Lost samples are in the file as zeros, so they count towards its length but not towards the
    // transfer rate below.
    const std::uint64_t samples = reader.Delivered() + reader.Lost();
    std::printf("stream: %" PRIu64 " samples, packets %" PRIu64 " to %" PRIu64
                " in %.3f s, %.2f MB/s, lost samples %" PRIu64 " (%" PRIu64 " packets)\n",
                samples, firstNum, lastNum, t, static_cast<double>(reader.Delivered()) * 2 / t / 1e6, reader.Lost(),
                S ? (reader.Lost() + S - 1) / S : 0);
    if (!ended.empty())
        std::fprintf(stderr,
                     "usbdaqctl: the stream ended after %.3f of %g s: %s; recorded %" PRIu64 " samples (%" PRIu64
                     " of them lost) to \"%s\"\n",
                     t, seconds, cli::Escape(ended).c_str(), samples, reader.Lost(), cli::Escape(path).c_str());
    return reader.Lost() == 0 && ended.empty() ? 0 : 1;
}

// Sends any control code with a block taken as plain bytes. The options may stand anywhere among
// the arguments, and everything on the command line is checked before the device is opened.
int RawIoctl(Ctl& c, const std::vector<std::string>& args) {
    std::string out;
    std::size_t size = 0;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--size" || args[i] == "--out") {
            if (i + 1 >= args.size())
                return cli::UsageError(kProgram, args[i], Error(ErrorCode::InvalidArgument, "needs a value"));
            if (args[i] == "--out") {
                // The increment steps over the option's value, so it is not taken for CODE or
                // BLOCKFILE on the next round.
                out = args[++i];
                continue;
            }
            auto n = cli::ParseUnsigned(args[++i], 1, lyr::wdf::ctl::kMaxBuffer);
            if (!n) return cli::UsageError(kProgram, "--size", n.error());
            size = static_cast<std::size_t>(*n);
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.empty() || rest.size() > 2) return cli::UsageError(kProgram, "ioctl takes CODE [BLOCKFILE]");
    auto parsed = cli::ParseUnsigned(rest[0], 0, 0xFFFFFFFFu);
    if (!parsed) return cli::UsageError(kProgram, "ioctl CODE", parsed.error());
    const auto code = static_cast<std::uint32_t>(*parsed);
    if (int rc = c.Open()) return rc;
    // Zero means --size was not given, as the option accepts 1 at the least. The default depends
    // on the code, because wide codes use DSP_PARAMS and the others the smaller DSP_PARAMS32.
    if (!size) size = IsWide(code) ? sizeof(DSP_PARAMS) : sizeof(DSP_PARAMS32);
    std::vector<std::uint8_t> block(size);
    if (rest.size() > 1) {
        std::ifstream in(rest[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "usbdaqctl: cannot read \"%s\": %s\n", cli::Escape(rest[1]).c_str(),
                         std::strerror(errno));
            return 1;
        }
        // A file shorter than the block leaves the remaining bytes zero, and a longer one is read
        // only up to the block's size.
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    std::uint32_t bytes = 0;
    lyr::wdf::NTSTATUS status = 0;
    if (!c.handle->DeviceIoControl(code, block.data(), static_cast<std::uint32_t>(size), block.data(),
                                   static_cast<std::uint32_t>(size), &bytes, &status)) {
        std::fprintf(stderr, "usbdaqctl: %s\n", c.handle->LastError().c_str());
        return 1;
    }
    std::printf("status 0x%08X, %u bytes", status, bytes);
    // The result field sits at a different offset in the two layouts. It is printed only if the
    // reply reaches past its four bytes, so a code that is not wide needs at least 884 bytes
    // returned.
    const std::size_t resultAt = IsWide(code) ? 896 : 880;
    if (bytes >= resultAt + 4) std::printf(", result %u", lyr::wdf::LoadLe<std::uint32_t>(block.data(), resultAt));
    std::printf("\n");
    // Saves only the bytes the driver returned, not the whole block that was sent.
    if (!out.empty()) std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), bytes);
    return status == 0 ? 0 : 1;
}

// Opens every device in turn and asks for its parameter block. One that cannot be opened or does
// not answer still gets its line, so the printed numbers stay the indexes that -d takes. Returns 0
// even when nothing is found.
int List(const Ctl& c) {
    auto all = c.Devices();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const char* driver = DriverOfInterfaceClass(all[i].first);
        std::string error;
        auto h = DeviceHandle::Open(all[i].second, &error);
        DSP_PARAMS p{};
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 1;
        const std::string path = cli::Escape(all[i].second);
        if (h && h->DeviceIoControl(IOCTL_DSP_GET_PARAMS, &p, sizeof p, &p, sizeof p, &bytes, &status) && status == 0)
            std::printf(
                "%zu  %s  %s  %s  %u input channels  %s\n", i, driver ? driver : "?", path.c_str(),
                cli::Escape(std::string(p.modelName, strnlen(p.modelName, sizeof p.modelName))).c_str(),
                p.adcChannels.get(),
                cli::Escape(std::string(p.driverVersionText, strnlen(p.driverVersionText, sizeof p.driverVersionText)))
                    .c_str());
        else
            std::printf("%zu  %s  %s  (not answering: %s)\n", i, driver ? driver : "?", path.c_str(),
                        (h ? h->LastError() : error).c_str());
    }
    if (all.empty()) std::printf("no devices under \"%s\"\n", cli::Escape(c.runDir).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Ctl c;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // These options are recognised before and after the command alike. The next word is always
        // taken as the value, even if it looks like an option itself.
        if (a == "--run-dir" || a == "-d" || a == "--driver") {
            if (i + 1 >= argc) return cli::UsageError(kProgram, a, Error(ErrorCode::InvalidArgument, "needs a value"));
            const std::string v = argv[++i];
            if (a == "--run-dir") {
                c.runDir = v;
            } else if (a == "-d") {
                c.device = v;
            } else if (!(c.interfaceClass = InterfaceClassOfDriver(v.c_str()))) {
                return cli::UsageError(kProgram, "--driver",
                                       Error(ErrorCode::InvalidArgument,
                                             "unknown driver \"" + cli::Escape(v) + "\" (usbdaqA ... usbdaqI)"));
            }
        } else if (cli::IsHelp(a) || (args.empty() && a == "help")) {
            Usage();
            return cli::kExitOk;
        } else if (cli::IsVersion(a)) {
            cli::PrintVersion(kProgram);
            return cli::kExitOk;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return cli::UsageError(kProgram, "no command given");
    const std::string cmd = args[0];
    auto wrongArguments = [&] { return cli::UsageError(kProgram, "wrong arguments for \"" + cmd + "\""); };
    if (cmd == "list") return args.size() == 1 ? List(c) : wrongArguments();
    if (cmd == "get") {
        // All names are looked up before the device is opened, so a misspelt one prints no partial
        // output and the lookups further down cannot give null.
        for (std::size_t i = 1; i < args.size(); ++i)
            if (!FindField(args[i].c_str())) {
                std::fprintf(stderr, "usbdaqctl: no field \"%s\"\n", cli::Escape(args[i]).c_str());
                return cli::kExitUsage;
            }
        if (int rc = c.Open()) return rc;
        DSP_PARAMS p{};
        if (!c.Call(IOCTL_DSP_GET_PARAMS, &p)) return 1;
        std::size_t n = 0;
        const FieldInfo* table = FieldTable(&n);
        if (args.size() == 1)
            for (std::size_t i = 0; i < n; ++i) PrintField(p, table[i]);
        for (std::size_t i = 1; i < args.size(); ++i) PrintField(p, *FindField(args[i].c_str()));
        return 0;
    }
    if (cmd == "set") {
        if (args.size() < 2) return wrongArguments();
        // The probe is a scratch block that is thrown away; it lets a mistake in the last
        // assignment be found without opening a device.
        DSP_PARAMS probe{};  // every assignment is checked before anything is sent
        for (std::size_t i = 1; i < args.size(); ++i)
            if (int rc = SetField(probe, args[i])) return rc;
        if (int rc = c.Open()) return rc;
        DSP_PARAMS p{};
        // Starts from the device's current block so that the fields not named keep their values
        // when the whole block is sent back.
        if (!c.Call(IOCTL_DSP_GET_PARAMS, &p)) return 1;
        // The result can be ignored because the outcome depends only on the text and the field
        // table, and the same text has passed on the probe.
        for (std::size_t i = 1; i < args.size(); ++i) (void)SetField(p, args[i]);
        if (!c.Call(IOCTL_DSP_SET_PARAMS, &p)) return 1;
        return ReportResult("set", p.result);
    }
    if (cmd == "ring") {
        if (args.size() != 3) return wrongArguments();
        const int d = Direction(args[1]);
        if (d < 0) return cli::kExitUsage;
        auto n = cli::ParseUnsigned(args[2], 1, 0xFFFFFFFFu);
        if (!n) return cli::UsageError(kProgram, "ring SAMPLES", n.error());
        if (int rc = c.Open()) return rc;
        DSP_PARAMS p{};
        p.direction = static_cast<std::uint16_t>(d);
        // The two directions keep their ring length in separate fields, so the number goes into
        // the one that belongs to the direction sent.
        if (d == 0)
            p.adcRingSamples = static_cast<std::uint32_t>(*n);
        else
            p.dacRingSamples = static_cast<std::uint32_t>(*n);
        if (!c.Call(IOCTL_DSP_SET_RING_LENGTH, &p)) return 1;
        return ReportResult("ring", p.result);
    }
    if (cmd == "start" || cmd == "stop") {
        if (args.size() != 2) return wrongArguments();
        const int d = Direction(args[1]);
        if (d < 0) return cli::kExitUsage;
        if (int rc = c.Open()) return rc;
        DSP_PARAMS p{};
        p.direction = static_cast<std::uint16_t>(d);
        if (!c.Call(cmd == "start" ? IOCTL_DSP_START : IOCTL_DSP_STOP, &p)) return 1;
        return ReportResult(cmd.c_str(), p.result);
    }
    if (cmd == "stream") {
        bool wav = false;
        std::vector<std::string> rest;
        // Lets --wav stand before, between or after the two arguments, which keep their order:
        // seconds first, then the file.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--wav")
                wav = true;
            else
                rest.push_back(args[i]);
        }
        if (rest.size() != 2) return wrongArguments();
        auto seconds = cli::ParseReal(rest[0], 0, 1e7);
        // The parser's lower bound includes 0, so a recording of no length is refused separately.
        if (seconds && !(*seconds > 0))
            seconds = Error(ErrorCode::InvalidArgument, "\"" + rest[0] + "\" is not a positive number of seconds");
        if (!seconds) return cli::UsageError(kProgram, "stream SECONDS", seconds.error());
        if (int rc = c.Open()) return rc;
        return Stream(c, *seconds, rest[1], wav);
    }
    if (cmd == "ioctl") return RawIoctl(c, std::vector<std::string>(args.begin() + 1, args.end()));
    return cli::UsageError(kProgram, "unknown command \"" + cmd + "\"");
}
