/*
 * Streams analog inputs from modules behind driver hosts into the channel store. OpenAcquisition
 * groups the configured channels by device, waits for each device to appear and opens one source
 * per module. Opening a source configures the module, maps the driver's input ring into this
 * process and starts the stream. After that each Poll compares the driver's packet counter and
 * write position with those of the previous Poll, copies the new ring samples, and Deliver splits
 * them by channel and pushes them to the store. Samples that can't be recovered are replaced by
 * zeros, so the position in the stream, and with it channel order and time, stays right.
 */
#include "platform/server/daemon/Acquisition.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "drivers/common/DspProtocol.h"
#include "platform/text/TextUtf.h"
#include "platform/wdf/Status.h"
#include "platform/wdf/client/DeviceClient.h"

namespace lyr::server::daemon {
namespace {

using usbdaq::DSP_PARAMS;

// Counted separately for each module, from the moment its search begins.
constexpr auto kDeviceWait = std::chrono::seconds(5);
using wdf::client::DeviceHandle;

// One store channel fed by one module input. OpenAcquisition fills in id and channel,
// UsbdaqSource::Open works out slot and scale once the module has reported its settings, and
// Deliver refills pending on each call.
struct Wanted {
    int32_t id = 0;
    int channel = 0;  // module input
    int slot = 0;     // position among the enabled inputs of one frame
    double scale = 1.0;
    std::vector<float> pending;
};

// Owns the device handle, the mapped ring and the running stream of one module. The handle doubles
// as the sign of life: once it is empty, Call fails at once and Stop has nothing left to do.
class UsbdaqSource final : public PushSource {
public:
    // `ringSamples` 0 leaves the driver's input ring at the length it has.
    static Result<std::unique_ptr<UsbdaqSource>> Open(const std::string& device, const std::string& path, double rate,
                                                      uint32_t ringSamples, std::vector<Wanted> wanted) {
        // Held by a unique_ptr from the start, so each early return below runs the destructor, and
        // Stop undoes just what was reached: it unmaps a mapped ring, and sends the stop code only
        // if the stream was started.
        std::unique_ptr<UsbdaqSource> s(new UsbdaqSource);
        s->m_device = device;
        s->m_rate = rate;
        std::string error;
        s->m_handle = DeviceHandle::Open(path, &error);
        if (!s->m_handle) return Error(ErrorCode::NotFound, device + ": " + error);
        DSP_PARAMS p{};
        // The state read here is sent back by the set call below with only the input mask and the
        // rate replaced.
        if (!s->Call(usbdaq::IOCTL_DSP_READ_STATE, p)) return s->Failure();
        uint32_t mask = 0;
        for (const auto& w : wanted) {
            if (w.channel >= p.adcChannels.get())
                return Error(ErrorCode::InvalidArgument, device + ": the module has " +
                                                             std::to_string(p.adcChannels.get()) + " inputs, not " +
                                                             std::to_string(w.channel + 1));
            mask |= 1u << w.channel;
        }
        p.adcChannelMask = mask;
        p.adcRate = rate;
        if (!s->Call(usbdaq::IOCTL_DSP_SET_PARAMS, p)) return s->Failure();
        if (p.result != 0)
            return Error(ErrorCode::Refused,
                         device + ": setting the parameters failed with result " + std::to_string(p.result.get()));
        DSP_PARAMS g{};
        // Read back after the change: frame size, packet size, slots and weights follow what the
        // module reports, which may differ from what was asked.
        if (!s->Call(usbdaq::IOCTL_DSP_GET_PARAMS, g)) return s->Failure();
        s->m_frame = std::popcount(g.adcChannelMask.get());
        s->m_packet = g.adcSamplesPerPacket;
        if (s->m_frame <= 0 || s->m_packet == 0)
            return Error(ErrorCode::Refused, device + ": the module streams no inputs");
        for (auto& w : wanted) {
            // The slot is the number of enabled inputs below this one. With mask 1101 in binary,
            // input 3 has the bits 0101 below it and gets slot 2, while input 2 gets slot 1.
            w.slot = std::popcount(g.adcChannelMask.get() & ((1u << w.channel) - 1u));
            w.scale = CountWeight(&g, w.channel);
        }
        s->m_wanted = std::move(wanted);
        // The ring length after the parameters: its lower bound may follow the packets per
        // transfer they set. The driver checks it against the model's range.
        if (ringSamples != 0) {
            DSP_PARAMS r{};
            r.direction = 0;
            r.adcRingSamples = ringSamples;
            if (!s->Call(usbdaq::IOCTL_DSP_SET_RING_LENGTH, r)) return s->Failure();
            if (r.result != 0)
                return Error(
                    ErrorCode::Refused,
                    device + ": the driver refused the input ring length " + std::to_string(ringSamples) + " (result " +
                        std::to_string(r.result.get()) +
                        (r.result == usbdaq::Code(usbdaq::Result::RingLengthRange) ? ": out of its range)" : ")"));
        }
        // Mapped only after the ring length is settled, because the address and length returned
        // here are used for every later read of the ring.
        DSP_PARAMS m{};
        if (!s->Call(usbdaq::IOCTL_DSP_MAP_RING, m)) return s->Failure();
        if (m.result != 0 || m.adcRingSamples == 0 || m.adcRingUserAddress == 0)
            return Error(ErrorCode::Refused,
                         device + ": mapping the input ring failed (result " + std::to_string(m.result.get()) + ")");
        s->m_ring = reinterpret_cast<const uint16_t*>(m.adcRingUserAddress.get());
        s->m_ringAddress = m.adcRingUserAddress.get();
        s->m_ringSamples = m.adcRingSamples;
        DSP_PARAMS st{};
        if (!s->Call(usbdaq::IOCTL_DSP_START, st)) return s->Failure();
        if (st.result != 0)
            return Error(ErrorCode::Busy, device + ": starting the stream failed with result " +
                                              std::to_string(st.result.get()) + " (is another program streaming?)");
        // Set last, as it makes Poll read the ring and Stop send the stop code. The last packet
        // number and position are still 0, so the first Poll counts from packet 0 at ring index 0.
        s->m_running = true;
        return s;
    }

    ~UsbdaqSource() override { Stop(); }

    void Poll(ChannelStore& store) override {
        if (!m_running) return;
        DSP_PARAMS g{};
        // A failed control code ends the source for good, just as a stopped stream does; there is
        // no retry.
        if (!Call(usbdaq::IOCTL_DSP_GET_PARAMS, g) || !g.adcRunning) {
            End(store, m_handle ? "the stream stopped" : "the module is gone");
            return;
        }
        const uint32_t pos = g.adcWritePosition;
        const uint64_t num = g.adcPacketNumber;
        // Without a new packet there is nothing to copy. A position outside the ring is not used
        // as an index; the remembered position stays as it was, so a later Poll still accounts for
        // these packets.
        if (num == m_lastNumber || pos >= m_ringSamples) return;
        const uint64_t R = m_ringSamples;
        // Counted over the interleaved stream, not per channel. With a ring of 4096, packets of
        // 512, last number 10 at position 1024 and now number 13 at 2560, both expected and
        // advance are 1536 and nothing is lost. At number 20 and position 2048, expected is 5120
        // but advance only 1024, so 1024 samples are kept and 4096 become zeros.
        uint64_t expected = (num - m_lastNumber) * m_packet;
        const uint64_t advance = (pos + R - m_lastPos) % R;
        // The reader can keep at most the ring minus a packet in flight; the rest is lost
        // (pushed as zeros so that time stays right).
        const uint64_t keep = std::min<uint64_t>({expected, advance == 0 ? R : advance, R - m_packet});
        const uint64_t lost = expected - keep;
        // The kept samples are the newest ones, ending just before the write position. R is added
        // before subtracting so that the unsigned difference can't go below zero.
        const uint32_t from = static_cast<uint32_t>((pos + R - keep) % R);
        m_buffer.resize(keep);
        for (uint64_t i = 0, at = from; i < keep; ++i, at = at + 1 == R ? 0 : at + 1) m_buffer[i] = m_ring[at];
        // The host may have written on while we copied: what it overwrote is lost, not delivered.
        DSP_PARAMS after{};
        uint64_t overwritten = 0;
        if (Call(usbdaq::IOCTL_DSP_GET_PARAMS, after) && after.adcPacketNumber > num) {
            const uint64_t written = (after.adcPacketNumber - num) * m_packet;
            // After the copied range the writer has this much ring left before it reaches the
            // oldest copied sample. With R 4096, keep 3072 and three more packets of 512, room is
            // 1024 and written 1536, so the first 512 copied samples are void.
            const uint64_t room = R - keep;
            overwritten = written > room ? std::min<uint64_t>(written - room, keep) : 0;
        }
        // The oldest samples are overwritten first, so the zeros go at the front. The count
        // delivered stays the same.
        for (uint64_t i = 0; i < overwritten; ++i) m_buffer[i] = 0;
        m_lostSamples += lost + overwritten;
        m_packets = num;
        Deliver(store, lost, keep);
        // Number and position move together; the next Poll takes its differences from this pair.
        m_lastNumber = num;
        m_lastPos = pos;
    }

    std::string StatusLine() const override {
        char line[256];
        std::snprintf(line, sizeof line, "%s: %zu channels, ring %u samples, packet %llu, lost samples %llu%s%s",
                      m_device.c_str(), m_wanted.size(), m_ringSamples, static_cast<unsigned long long>(m_packets),
                      static_cast<unsigned long long>(m_lostSamples), m_running ? "" : ", ended: ", m_why.c_str());
        return line;
    }

    // May be called repeatedly: the first call drops the handle and later ones return at once. The
    // stream is stopped before its ring is unmapped. If the stop call finds the host gone, Call
    // has already cleared the ring address and the unmapping is skipped.
    void Stop() override {
        if (!m_handle) return;
        if (m_running) {
            DSP_PARAMS s{};
            (void)Call(usbdaq::IOCTL_DSP_STOP, s);
        }
        if (m_ringAddress) {
            DSP_PARAMS u{};
            u.adcRingUserAddress = m_ringAddress;
            (void)Call(usbdaq::IOCTL_DSP_UNMAP_RING, u);
        }
        m_running = false;
        m_handle.reset();
    }

private:
    UsbdaqSource() = default;

    // Sends p and receives the answer in the same structure. True means only that the control code
    // completed with a full-sized answer; the driver's own verdict is in p.result, which callers
    // check where it matters. On failure m_why holds the reason for Failure and End.
    bool Call(uint32_t code, DSP_PARAMS& p) {
        if (!m_handle) return false;
        uint32_t bytes = 0;
        wdf::NTSTATUS status = 0;
        if (!m_handle->DeviceIoControl(code, &p, sizeof p, &p, sizeof p, &bytes, &status)) {
            m_why = m_handle->LastError();
            m_handle.reset();  // the host is gone: its mappings went with the handle
            m_ringAddress = 0;
            m_ring = nullptr;
            return false;
        }
        // The device answered but refused or returned a short structure. The handle is kept, so
        // Stop can still stop the stream and unmap the ring.
        if (status != wdf::STATUS_SUCCESS || bytes != sizeof p) {
            m_why = "control code completed with status " + std::to_string(status);
            return false;
        }
        return true;
    }

    Error Failure() const { return Error(ErrorCode::Io, m_device + ": " + m_why); }

    // Splits `lost` zero samples and then m_buffer[0 .. keep) of the interleaved stream into
    // the channels, scaled to physical units.
    void Deliver(ChannelStore& store, uint64_t lost, uint64_t keep) {
        // The channel of each position in a frame (-1: an input nobody asked for).
        m_bySlot.assign(static_cast<size_t>(m_frame), -1);
        // Clearing keeps each vector's capacity, so steady polling soon stops allocating.
        for (size_t n = 0; n < m_wanted.size(); ++n) {
            m_wanted[n].pending.clear();
            m_bySlot[static_cast<size_t>(m_wanted[n].slot)] = static_cast<int>(n);
        }
        const auto frame = static_cast<uint64_t>(m_frame);
        // A packet needn't end on a frame boundary, so the phase comes from the running total.
        // With 3 inputs and 7 samples delivered so far, the next one belongs to slot 1. Lost
        // samples count too; leaving them out would shift data into the wrong channels.
        auto slot = static_cast<size_t>(m_stream % frame);
        for (uint64_t i = 0; i < lost + keep; ++i) {
            if (const int n = m_bySlot[slot]; n >= 0) {
                // Ring words are signed 16-bit counts held as unsigned: 0xFFFF is -1, which a
                // scale of 0.001 turns into -0.001.
                const double count = i < lost ? 0.0 : static_cast<double>(static_cast<int16_t>(m_buffer[i - lost]));
                m_wanted[static_cast<size_t>(n)].pending.push_back(
                    static_cast<float>(count * m_wanted[static_cast<size_t>(n)].scale));
            }
            slot = slot + 1 == frame ? 0 : slot + 1;
        }
        m_stream += lost + keep;
        // The stream's first sample belongs to the server time it arrived at, less its own length.
        if (m_start < 0 && !m_wanted.empty() && !m_wanted[0].pending.empty())
            m_start = std::max<int64_t>(
                0, std::llround(store.Now() * m_rate) - static_cast<int64_t>(m_wanted[0].pending.size()));
        // The start index is fixed once, by the first delivery that reaches the first channel: at
        // server time 2 s, 1000 Hz and 50 samples it is 1950. The module's channels share it,
        // which keeps them aligned.
        for (auto& w : m_wanted)
            (void)store.PushInput(w.id, w.pending.data(), static_cast<int64_t>(w.pending.size()), m_start);
    }

    // A reason already recorded by Call takes precedence over the general one passed in. Clearing
    // m_running before Stop means no stop code is sent to a stream that has ended, and later Polls
    // return at once.
    void End(ChannelStore& store, const std::string& why) {
        if (m_why.empty()) m_why = why;
        std::fprintf(stderr, "lyrserver: %s: %s; its channels end\n", m_device.c_str(), m_why.c_str());
        m_running = false;
        for (const auto& w : m_wanted) store.EndInput(w.id);
        Stop();
    }

    std::string m_device;
    std::unique_ptr<DeviceHandle> m_handle;
    std::vector<Wanted> m_wanted;
    const uint16_t* m_ring = nullptr;
    uint64_t m_ringAddress = 0;
    uint32_t m_ringSamples = 0;
    int m_frame = 0;        // enabled inputs, the interleaving period
    uint32_t m_packet = 0;  // samples per packet
    uint64_t m_lastNumber = 0;
    uint32_t m_lastPos = 0;
    uint64_t m_stream = 0;  // stream samples delivered so far (for the interleaving phase)
    double m_rate = 0.0;    // per-channel rate
    int64_t m_start = -1;   // server sample index of the stream's first sample
    uint64_t m_packets = 0;
    uint64_t m_lostSamples = 0;
    bool m_running = false;
    std::string m_why;
    std::vector<uint16_t> m_buffer;
    std::vector<int> m_bySlot;
};

}  // namespace

// Physical units per count for one input. The pointer must be to a DSP_PARAMS, as the cast can't
// check it. A channel outside 0 to 31 gets the common weight alone.
double CountWeight(const void* dspParams, int channel) {
    const auto& p = *static_cast<const DSP_PARAMS*>(dspParams);
    double weight = p.adcCountWeight;
    if (channel >= 0 && channel < 32) {
        const uint32_t bits = p.adcChannelWeightBits[channel];
        const float w = std::bit_cast<float>(bits);
        // The channel's own weight replaces the common one unless its bits are zero or it is not
        // finite. The gain then multiplies whichever was chosen: a common weight of 0.001 with no
        // channel weight and gain 2 gives 0.002. A zero or non-finite gain is ignored.
        if (bits != 0 && std::isfinite(w)) weight = w;
        const double g = p.adcGainFactor[channel];
        if (std::isfinite(g) && g != 0.0) weight *= g;
    }
    return weight;
}

// Either every module opens or an error is returned; in that case the sources already opened are
// destroyed, which stops their streams. The channels must be in the store beforehand, since they
// are matched to their ids by name.
Result<std::vector<std::unique_ptr<PushSource>>> OpenAcquisition(ChannelStore& store,
                                                                 const std::vector<ChannelConfig>& channels,
                                                                 const std::string& runDir) {
    const auto snap = store.Snapshot();
    struct Module {
        double rate = 0.0;
        uint32_t ring = 0;  // 0: the driver's own length
        std::vector<Wanted> wanted;
    };
    std::map<std::string, Module> modules;
    for (const auto& c : channels) {
        int32_t id = -1;
        for (const auto& e : snap)
            if (e.kind == ChannelKind::Input && e.params.name == c.name) id = e.id;
        if (id < 0) return Error(ErrorCode::Internal, "channel '" + Utf16ToUtf8(c.name) + "' is not in the store");
        Module& m = modules[c.source.device];
        // A rate of 0 means that no channel of this module has been seen yet.
        if (m.rate != 0.0 && m.rate != c.rate)
            return Error(ErrorCode::InvalidArgument,
                         "channels of " + c.source.device + " must share one rate (the module samples them together)");
        m.rate = c.rate;
        // One ring per module: the channels that give a length must agree, the others take it.
        if (const uint32_t ring = c.source.ringSamples; ring != 0) {
            if (m.ring != 0 && m.ring != ring)
                return Error(ErrorCode::InvalidArgument, "channels of " + c.source.device +
                                                             " give two ring lengths (the module has one input ring)");
            m.ring = ring;
        }
        // Deliver keeps one channel per slot, so of two channels on the same input the first would
        // get no samples.
        for (const auto& w : m.wanted)
            if (w.channel == c.source.channel)
                return Error(ErrorCode::InvalidArgument,
                             c.source.device + " input " + std::to_string(c.source.channel) + " is used twice");
        Wanted w;
        w.id = id;
        w.channel = c.source.channel;
        m.wanted.push_back(w);
    }
    const std::string dir = runDir.empty() ? wdf::client::RunDir() : runDir;
    std::vector<std::unique_ptr<PushSource>> out;
    for (auto& [device, m] : modules) {
        // A host started just before the server may not have published its module yet.
        std::string path;
        const auto deadline = std::chrono::steady_clock::now() + kDeviceWait;
        while (path.empty()) {
            // The leading slash makes the whole last path component match, so a device whose name
            // merely ends in the same letters is not taken. The deadline is tested after the
            // search, so at least one search is made.
            for (const auto& [cls, p] : wdf::client::FindAllDevices(dir))
                if (p.ends_with("/" + device)) path = p;
            if (!path.empty() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (path.empty()) return Error(ErrorCode::NotFound, "no driver host serves " + device + " under '" + dir + "'");
        auto s = UsbdaqSource::Open(device, path, m.rate, m.ring, std::move(m.wanted));
        if (!s) return s.error();
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace lyr::server::daemon
