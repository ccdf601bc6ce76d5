// usbdaqctl: list acquisition devices, print and set parameter block fields, start and
// stop streams, record the input stream from the mapped ring, send any control code.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/DspProtocol.h"
#include "drivers/common/InterfaceClasses.h"
#include "platform/wdf/client/DeviceClient.h"

using namespace lyr::usbdaq;
using lyr::wdf::client::DeviceHandle;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: usbdaqctl [--run-dir DIR] [--driver NAME] [-d DEVICE] COMMAND ...\n"
                 "  list                       devices under the run folder (of driver NAME only, e.g. usbdaqB)\n"
                 "  get [FIELD ...]            print the parameter block (all fields or the named ones)\n"
                 "  set FIELD=VALUE ...        change fields and send them (set-parameters); FIELD[i] for arrays\n"
                 "  ring in|out SAMPLES        set the used ring length\n"
                 "  start in|out | stop in|out start or stop a stream\n"
                 "  stream SECONDS FILE        record the input stream to FILE (16-bit samples)\n"
                 "  ioctl CODE [BLOCKFILE] [--size N] [--out FILE]  send a control code with a raw block\n"
                 "DEVICE is a socket path or an index of \"list\" (default 0).\n");
    return 2;
}

struct Ctl {
    std::string runDir = lyr::wdf::client::RunDir();
    std::string device;
    const char* interfaceClass = nullptr;  // --driver: only that driver's devices
    std::unique_ptr<DeviceHandle> handle;

    // (class, socket path) of every device in view, in the order "list" numbers them.
    std::vector<std::pair<std::string, std::string>> Devices() const {
        if (!interfaceClass) return lyr::wdf::client::FindAllDevices(runDir);
        std::vector<std::pair<std::string, std::string>> out;
        for (std::string& path : lyr::wdf::client::FindDevices(interfaceClass, runDir))
            out.emplace_back(interfaceClass, std::move(path));
        return out;
    }

    bool Open() {
        std::string path = device;
        if (path.empty() || path.find('/') == std::string::npos) {
            auto all = Devices();
            std::size_t index = 0;
            if (!path.empty()) {
                char* end = nullptr;
                index = std::strtoul(path.c_str(), &end, 10);
                if (*end) {
                    std::fprintf(stderr, "usbdaqctl: device \"%s\" is neither a path nor an index\n", path.c_str());
                    return false;
                }
            }
            if (index >= all.size()) {
                std::fprintf(stderr, "usbdaqctl: no device %zu under \"%s\" (%zu found)\n", index, runDir.c_str(),
                             all.size());
                return false;
            }
            path = all[index].second;
        }
        std::string error;
        handle = DeviceHandle::Open(path, &error);
        if (!handle) std::fprintf(stderr, "usbdaqctl: %s\n", error.c_str());
        return handle != nullptr;
    }

    bool Call(std::uint32_t code, DSP_PARAMS* p) {
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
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
};

std::string FieldValue(const DSP_PARAMS& p, const FieldInfo& f, unsigned i) {
    const std::uint8_t* b = p.bytes() + f.offset;
    char s[64];
    switch (f.type) {
        case FieldType::U8: std::snprintf(s, sizeof s, "%u", b[i]); break;
        case FieldType::U16: std::snprintf(s, sizeof s, "%u", lyr::wdf::LoadLe<std::uint16_t>(b, 2 * i)); break;
        case FieldType::U32: std::snprintf(s, sizeof s, "%" PRIu32, lyr::wdf::LoadLe<std::uint32_t>(b, 4 * i)); break;
        case FieldType::U64: std::snprintf(s, sizeof s, "%" PRIu64, lyr::wdf::LoadLe<std::uint64_t>(b, 8 * i)); break;
        case FieldType::F64: std::snprintf(s, sizeof s, "%.17g", lyr::wdf::LoadLe<double>(b, 8 * i)); break;
        case FieldType::Text:
            return "\"" +
                   std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), f.count)) +
                   "\"";
    }
    return s;
}

void PrintField(const DSP_PARAMS& p, const FieldInfo& f) {
    std::string line = std::string(f.name) + " = ";
    unsigned n = f.type == FieldType::Text ? 1 : f.count;
    for (unsigned i = 0; i < n; ++i) line += (i ? ", " : "") + FieldValue(p, f, i);
    std::printf("%s\n", line.c_str());
}

bool SetField(DSP_PARAMS& p, const std::string& assignment) {
    auto eq = assignment.find('=');
    if (eq == std::string::npos) {
        std::fprintf(stderr, "usbdaqctl: \"%s\" is not FIELD=VALUE\n", assignment.c_str());
        return false;
    }
    std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    unsigned index = 0;
    if (auto br = name.find('['); br != std::string::npos) {
        index = static_cast<unsigned>(std::strtoul(name.c_str() + br + 1, nullptr, 10));
        name.resize(br);
    }
    const FieldInfo* f = FindField(name.c_str());
    if (!f) {
        std::fprintf(stderr, "usbdaqctl: no field \"%s\"\n", name.c_str());
        return false;
    }
    if (f->type != FieldType::Text && index >= f->count) {
        std::fprintf(stderr, "usbdaqctl: %s has %u elements, index %u is out of range\n", f->name, f->count, index);
        return false;
    }
    std::uint8_t* b = p.bytes() + f->offset;
    char* end = nullptr;
    errno = 0;
    if (f->type == FieldType::Text) {
        std::memset(b, 0, f->count);
        std::memcpy(b, value.data(), std::min<std::size_t>(value.size(), f->count - 1));
        return true;
    }
    if (f->type == FieldType::F64) {
        double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end || errno) {
            std::fprintf(stderr, "usbdaqctl: \"%s\" is not a number for %s\n", value.c_str(), f->name);
            return false;
        }
        lyr::wdf::StoreLe<double>(b, 8 * index, v);
        return true;
    }
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    const unsigned long long max = f->type == FieldType::U8    ? 0xFF
                                   : f->type == FieldType::U16 ? 0xFFFF
                                   : f->type == FieldType::U32 ? 0xFFFFFFFFull
                                                               : ~0ull;
    if (value.empty() || *end || errno || value[0] == '-' || v > max) {
        std::fprintf(stderr, "usbdaqctl: \"%s\" is not a valid value for %s (0 to %llu)\n", value.c_str(), f->name,
                     max);
        return false;
    }
    switch (f->type) {
        case FieldType::U8: b[index] = static_cast<std::uint8_t>(v); break;
        case FieldType::U16: lyr::wdf::StoreLe<std::uint16_t>(b, 2 * index, static_cast<std::uint16_t>(v)); break;
        case FieldType::U32: lyr::wdf::StoreLe<std::uint32_t>(b, 4 * index, static_cast<std::uint32_t>(v)); break;
        default: lyr::wdf::StoreLe<std::uint64_t>(b, 8 * index, v); break;
    }
    return true;
}

int Direction(const char* s) {
    if (!std::strcmp(s, "in")) return 0;
    if (!std::strcmp(s, "out")) return 1;
    std::fprintf(stderr, "usbdaqctl: direction \"%s\" is neither in nor out\n", s);
    return -1;
}

int ReportResult(const char* what, std::uint32_t result) {
    std::printf("%s: result %u\n", what, result);
    return result == 0 ? 0 : 1;
}

int Stream(Ctl& c, double seconds, const char* path) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::fprintf(stderr, "usbdaqctl: cannot write \"%s\": %s\n", path, std::strerror(errno));
        return 1;
    }
    DSP_PARAMS p{};
    if (!c.Call(IOCTL_DSP_GET_PARAMS, &p)) return 1;
    const std::uint32_t S = p.adcSamplesPerPacket;
    DSP_PARAMS m{};
    if (!c.Call(IOCTL_DSP_MAP_RING, &m) || m.result != 0) {
        std::fprintf(stderr, "usbdaqctl: mapping the input ring failed (result %u)\n", m.result.get());
        return 1;
    }
    const auto* ring = reinterpret_cast<const std::uint16_t*>(m.adcRingUserAddress.get());
    const std::uint32_t R = m.adcRingSamples;
    DSP_PARAMS s{};
    if (!c.Call(IOCTL_DSP_START, &s)) return 1;
    if (s.result != 0) {
        std::fprintf(stderr, "usbdaqctl: start failed with result %u\n", s.result.get());
        return 1;
    }
    std::uint32_t lastPos = 0;
    std::uint64_t lastNum = 0, samples = 0, lostPackets = 0, firstNum = 0;
    std::uint32_t stopReason = 0;
    bool ended = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (elapsed() < seconds) {
        DSP_PARAMS g{};
        if (!c.Call(IOCTL_DSP_GET_PARAMS, &g)) return 1;
        if (!g.adcRunning) {
            ended = true;
            stopReason = g.result;
        }
        const std::uint32_t pos = g.adcWritePosition;
        const std::uint64_t num = g.adcPacketNumber;
        if (num != lastNum && pos < R) {
            if (!firstNum) firstNum = num;
            const std::uint64_t advance = (pos + std::uint64_t{R} - lastPos) % R;
            if (num > lastNum) {
                const std::uint64_t expected = (num - lastNum) * S;
                // More than a ring since the last look: the driver overwrote what was not read.
                if (expected > advance) lostPackets += (expected - advance) / S;
            }
            if (lastPos + advance <= R) {
                std::fwrite(ring + lastPos, 2, advance, out);
            } else {
                std::fwrite(ring + lastPos, 2, R - lastPos, out);
                std::fwrite(ring, 2, advance - (R - lastPos), out);
            }
            samples += advance;
            lastPos = pos;
            lastNum = num;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (ended) break;
    }
    const double t = elapsed();
    DSP_PARAMS stop{};
    (void)c.Call(IOCTL_DSP_STOP, &stop);
    DSP_PARAMS u{};
    u.adcRingUserAddress = m.adcRingUserAddress.get();
    (void)c.Call(IOCTL_DSP_UNMAP_RING, &u);
    std::fclose(out);
    std::printf("stream: %" PRIu64 " samples, packets %" PRIu64 " to %" PRIu64
                " in %.3f s, %.2f MB/s, lost packets %" PRIu64 "%s\n",
                samples, firstNum, lastNum, t, samples * 2 / t / 1e6, lostPackets,
                ended ? (", stopped by the driver with result " + std::to_string(stopReason)).c_str() : "");
    return lostPackets == 0 && !ended ? 0 : 1;
}

int RawIoctl(Ctl& c, std::vector<std::string> args) {
    std::string out;
    std::size_t size = 0;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--size" && i + 1 < args.size())
            size = std::strtoul(args[++i].c_str(), nullptr, 0);
        else if (args[i] == "--out" && i + 1 < args.size())
            out = args[++i];
        else
            rest.push_back(args[i]);
    }
    if (rest.empty()) return Usage();
    char* end = nullptr;
    const std::uint32_t code = static_cast<std::uint32_t>(std::strtoul(rest[0].c_str(), &end, 0));
    if (*end) {
        std::fprintf(stderr, "usbdaqctl: \"%s\" is not a control code\n", rest[0].c_str());
        return 2;
    }
    if (!size) size = IsWide(code) ? sizeof(DSP_PARAMS) : sizeof(DSP_PARAMS32);
    std::vector<std::uint8_t> block(size);
    if (rest.size() > 1) {
        std::ifstream in(rest[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "usbdaqctl: cannot read \"%s\"\n", rest[1].c_str());
            return 1;
        }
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
    const std::size_t resultAt = IsWide(code) ? 896 : 880;
    if (bytes >= resultAt + 4) std::printf(", result %u", lyr::wdf::LoadLe<std::uint32_t>(block.data(), resultAt));
    std::printf("\n");
    if (!out.empty()) std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), bytes);
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Ctl c;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--run-dir" && i + 1 < argc)
            c.runDir = argv[++i];
        else if (a == "-d" && i + 1 < argc)
            c.device = argv[++i];
        else if (a == "--driver" && i + 1 < argc) {
            c.interfaceClass = InterfaceClassOfDriver(argv[++i]);
            if (!c.interfaceClass) {
                std::fprintf(stderr, "usbdaqctl: unknown driver \"%s\" (usbdaqA ... usbdaqI)\n", argv[i]);
                return 2;
            }
        } else if (a == "-h" || a == "--help")
            return Usage();
        else
            args.push_back(a);
    }
    if (args.empty()) return Usage();
    const std::string cmd = args[0];
    if (cmd == "list") {
        auto all = c.Devices();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const char* driver = DriverOfInterfaceClass(all[i].first);
            std::string error;
            auto h = DeviceHandle::Open(all[i].second, &error);
            DSP_PARAMS p{};
            std::uint32_t bytes = 0;
            lyr::wdf::NTSTATUS status = 1;
            if (h && h->DeviceIoControl(IOCTL_DSP_GET_PARAMS, &p, sizeof p, &p, sizeof p, &bytes, &status) &&
                status == 0)
                std::printf("%zu  %s  %s  %.16s  %u input channels  %.64s\n", i, driver ? driver : "?",
                            all[i].second.c_str(), p.modelName, p.adcChannels.get(), p.driverVersionText);
            else
                std::printf("%zu  %s  %s  (not answering: %s)\n", i, driver ? driver : "?", all[i].second.c_str(),
                            h ? h->LastError().c_str() : error.c_str());
        }
        if (all.empty()) std::printf("no devices under \"%s\"\n", c.runDir.c_str());
        return 0;
    }
    if (!c.Open()) return 1;
    if (cmd == "get") {
        DSP_PARAMS p{};
        if (!c.Call(IOCTL_DSP_GET_PARAMS, &p)) return 1;
        std::size_t n = 0;
        const FieldInfo* table = FieldTable(&n);
        if (args.size() == 1) {
            for (std::size_t i = 0; i < n; ++i) PrintField(p, table[i]);
            return 0;
        }
        for (std::size_t i = 1; i < args.size(); ++i) {
            const FieldInfo* f = FindField(args[i].c_str());
            if (!f) {
                std::fprintf(stderr, "usbdaqctl: no field \"%s\"\n", args[i].c_str());
                return 1;
            }
            PrintField(p, *f);
        }
        return 0;
    }
    if (cmd == "set") {
        if (args.size() < 2) return Usage();
        DSP_PARAMS p{};
        if (!c.Call(IOCTL_DSP_GET_PARAMS, &p)) return 1;
        for (std::size_t i = 1; i < args.size(); ++i)
            if (!SetField(p, args[i])) return 1;
        if (!c.Call(IOCTL_DSP_SET_PARAMS, &p)) return 1;
        return ReportResult("set", p.result);
    }
    if (cmd == "ring" && args.size() == 3) {
        int d = Direction(args[1].c_str());
        if (d < 0) return 2;
        DSP_PARAMS p{};
        p.direction = static_cast<std::uint16_t>(d);
        const std::uint32_t n = static_cast<std::uint32_t>(std::strtoul(args[2].c_str(), nullptr, 0));
        if (d == 0)
            p.adcRingSamples = n;
        else
            p.dacRingSamples = n;
        if (!c.Call(IOCTL_DSP_SET_RING_LENGTH, &p)) return 1;
        return ReportResult("ring", p.result);
    }
    if ((cmd == "start" || cmd == "stop") && args.size() == 2) {
        int d = Direction(args[1].c_str());
        if (d < 0) return 2;
        DSP_PARAMS p{};
        p.direction = static_cast<std::uint16_t>(d);
        if (!c.Call(cmd == "start" ? IOCTL_DSP_START : IOCTL_DSP_STOP, &p)) return 1;
        return ReportResult(cmd.c_str(), p.result);
    }
    if (cmd == "stream" && args.size() == 3) {
        char* end = nullptr;
        double seconds = std::strtod(args[1].c_str(), &end);
        if (*end || !(seconds > 0)) {
            std::fprintf(stderr, "usbdaqctl: \"%s\" is not a positive number of seconds\n", args[1].c_str());
            return 2;
        }
        return Stream(c, seconds, args[2].c_str());
    }
    if (cmd == "ioctl") return RawIoctl(c, std::vector<std::string>(args.begin() + 1, args.end()));
    return Usage();
}
