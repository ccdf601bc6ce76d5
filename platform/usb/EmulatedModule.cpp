/*
 * Plays the part of a USB module in memory. A text configuration fills a ModuleConfig, from which
 * the constructor builds a 512-byte state block. Transfer carries the traffic: command writes go
 * to HandleCommand, which changes the state and queues a reply, reply reads take from that queue,
 * and data reads make numbered packets at a set rate once command 18 has started the stream. One
 * mutex guards what changes, and one condition variable wakes waiting reads. Other methods provoke
 * faults such as dropped packets, stalls or unplugging, or return copies of what was recorded.
 */
#include "platform/usb/EmulatedModule.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/wdf/Endian.h"

namespace lyr::usb {

using wdf::LoadLe;
using wdf::StoreLe;

namespace {

// Commands and data packets share this size. A data packet is 504 bytes of samples and padding,
// then an 8-byte packet number.
constexpr std::size_t kFrame = 512;
constexpr std::size_t kOutputKeep = 8u << 20;

std::string Trim(std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r"));
    // On an all-blank string the first erase empties it; npos + 1 then wraps to 0, so this erase
    // is still valid.
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
}

// Base 0 lets the text choose: "0x10" is 16, "010" is octal 8, "10" is ten. The whole string must
// be used up, and *out keeps its old value on failure.
bool ParseUnsigned(const std::string& s, std::uint64_t max, std::uint64_t* out) {
    try {
        std::size_t used = 0;
        unsigned long long v = std::stoull(s, &used, 0);
        // stoull accepts a minus sign and wraps the value around, hence the separate test. Empty
        // or overflowing text throws and ends in the catch.
        if (used != s.size() || v > max || s[0] == '-') return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// A trailing comma adds nothing, so "1,2," has two items, but "1,,2" has an empty one in the
// middle, which the callers refuse.
std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(Trim(item));
    return out;
}

}  // namespace

bool ParseModuleConfig(const std::string& text, ModuleConfig* config, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Changes go to a copy that is stored back only after the last line, so a failed parse leaves
    // the caller's config alone. Keys that do not appear keep the values it came in with.
    ModuleConfig c = *config;
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(lineNo) + " \"" + Trim(line) + "\": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = Trim(line);
        // A # starts a comment only at the beginning of a line; after a value it is part of the
        // value.
        if (t.empty() || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        std::uint64_t v = 0;
        auto num = [&](std::uint64_t max) { return !value.empty() && ParseUnsigned(value, max, &v); };
        if (key == "endpoints") {
            c.endpoints.clear();
            for (const std::string& item : SplitList(value)) {
                auto colon = item.find(':');
                std::uint64_t addr = 0;
                if (colon == std::string::npos || !ParseUnsigned(item.substr(0, colon), 0xFF, &addr))
                    return fail("endpoint \"" + item + "\" is not ADDRESS:TYPE");
                // The type is not trimmed here, so "0x86:bulk" is accepted and "0x86: bulk" is
                // not.
                std::string type = item.substr(colon + 1);
                wdf::PipeType pt;
                if (type == "bulk")
                    pt = wdf::PipeType::Bulk;
                else if (type == "interrupt")
                    pt = wdf::PipeType::Interrupt;
                else if (type == "isochronous")
                    pt = wdf::PipeType::Isochronous;
                else if (type == "control")
                    pt = wdf::PipeType::Control;
                else
                    return fail("unknown endpoint type \"" + type + "\"");
                c.endpoints.push_back({static_cast<std::uint8_t>(addr), pt, 512});
            }
        } else if (key == "adc_channel_weight_bits" || key == "dac_channel_weight_bits") {
            auto items = SplitList(value);
            // The first letter of the key picks the array and its size. A shorter list sets only
            // the first entries and leaves the others as they were.
            std::size_t cap = key[0] == 'a' ? 32 : 4;
            if (items.size() > cap) return fail("more than " + std::to_string(cap) + " weights");
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!ParseUnsigned(items[i], 0xFFFFFFFF, &v)) return fail("bad weight \"" + items[i] + "\"");
                if (cap == 32)
                    c.adcChannelWeightBits[i] = static_cast<std::uint32_t>(v);
                else
                    c.dacChannelWeightBits[i] = static_cast<std::uint32_t>(v);
            }
        } else if (key == "calibration") {
            c.calibration.clear();
            auto items = SplitList(value);
            // 126 values of 4 bytes fill the 504-byte calibration table exactly.
            if (items.size() > 126) return fail("more than 126 calibration values");
            for (const std::string& item : items) {
                if (!ParseUnsigned(item, 0xFFFFFFFF, &v)) return fail("bad calibration value \"" + item + "\"");
                c.calibration.push_back(static_cast<std::uint32_t>(v));
            }
        } else if (key == "name") {
            c.name = value;
        } else if (key == "text") {
            c.text = value;
        } else if (key == "packet_rate") {
            try {
                std::size_t used = 0;
                double r = std::stod(value, &used);
                // Written as !(r >= 0.0) so that NaN, which stod accepts, fails too. Zero is
                // allowed and turns pacing off.
                if (used != value.size() || !(r >= 0.0) || r > 1e9) return fail("packet rate must be 0 to 1e9");
                c.packetRate = r;
            } catch (...) {
                return fail("packet rate is not a number");
            }
        } else {
            // This admits whatever fits in 64 bits; the narrower limits come from need below. A
            // known key with too large a value matches no branch and ends in the last else, which
            // is why that message names both causes.
            if (!num(0xFFFFFFFFFFFFFFFFull)) return fail("value is not an unsigned number");
            auto need = [&](std::uint64_t max) { return v <= max; };
            if (key == "module_config" && need(0xFFFF))
                c.moduleConfig = static_cast<std::uint16_t>(v);
            else if (key == "adc_channels" && need(0xFFFF))
                c.adcChannels = static_cast<std::uint16_t>(v);
            else if (key == "dac_channels" && need(0xFFFF))
                c.dacChannels = static_cast<std::uint16_t>(v);
            else if (key == "module_mode" && need(0xFFFF))
                c.moduleMode = static_cast<std::uint16_t>(v);
            else if (key == "adc_weight_bits" && need(0xFFFFFFFF))
                c.adcWeightBits = static_cast<std::uint32_t>(v);
            else if (key == "dac_weight_bits" && need(0xFFFFFFFF))
                c.dacWeightBits = static_cast<std::uint32_t>(v);
            else if (key == "module_count" && need(0xFFFF))
                c.moduleCount = static_cast<std::uint16_t>(v);
            else if (key == "identity1" && need(0xFFFFFFFF))
                c.identity1 = static_cast<std::uint32_t>(v);
            else if (key == "identity2" && need(0xFFFFFFFF))
                c.identity2 = static_cast<std::uint32_t>(v);
            else if (key == "spaced_input_weights" && need(1))
                c.spacedInputWeights = v != 0;
            else if (key == "word130" && need(0xFFFF))
                c.word130 = static_cast<std::uint16_t>(v);
            else if (key == "module_word")
                c.moduleWord = v;
            else if (key == "block_reply_length" && need(0x7FFFFFFF))
                c.blockReplyLength = static_cast<std::int32_t>(v);
            else if (key == "samples_per_packet" && need(252))
                c.samplesPerPacket = static_cast<std::uint16_t>(v);
            else if (key == "data_out_ep" && need(0xFF))
                c.dataOutEp = static_cast<std::uint8_t>(v);
            else if (key == "data_in_ep" && need(0xFF))
                c.dataInEp = static_cast<std::uint8_t>(v);
            else if (key == "cmd_out_ep" && need(0xFF))
                c.cmdOutEp = static_cast<std::uint8_t>(v);
            else if (key == "cmd_in_ep" && need(0xFF))
                c.cmdInEp = static_cast<std::uint8_t>(v);
            else
                return fail("unknown key or value out of range");
        }
    }
    *config = c;
    return true;
}

// Puts the path in front of the parser's message, so an error shows both file and line. An empty
// file succeeds and changes nothing.
bool LoadModuleConfig(const std::string& path, ModuleConfig* config, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read module file \"" + path + "\"";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string e;
    if (!ParseModuleConfig(ss.str(), config, &e)) {
        if (error) *error = path + ": " + e;
        return false;
    }
    return true;
}

// Lays out the state block from which most command replies start. Offsets are in bytes, and
// numbers are stored little-endian.
EmulatedModule::EmulatedModule(ModuleConfig config) : m_config(std::move(config)) {
    auto& s = m_state;
    StoreLe<std::uint16_t>(s.data(), 0x08, m_config.adcChannels != 0 ? 1 : 0);
    StoreLe<std::uint16_t>(s.data(), 0x0A, m_config.dacChannels != 0 ? 1 : 0);
    StoreLe<std::uint16_t>(s.data(), 0x0C, m_config.moduleConfig);
    StoreLe<std::uint16_t>(s.data(), 0x0E, m_config.adcChannels);
    StoreLe<std::uint16_t>(s.data(), 0x10, m_config.dacChannels);
    unsigned ch = std::min<unsigned>(m_config.adcChannels, 32);
    // One bit per channel: 4 channels give 0xF. The full 32 need their own case, because shifting
    // a 32-bit value by 32 is undefined.
    StoreLe<std::uint32_t>(s.data(), 0x14, ch >= 32 ? 0xFFFFFFFFu : ((1u << ch) - 1));
    StoreLe<std::uint16_t>(s.data(), 0x24, static_cast<std::uint16_t>(ch));
    StoreLe<std::uint64_t>(s.data(), 0x48, m_config.moduleWord);
    StoreLe<std::uint16_t>(s.data(), 0xBA, m_config.moduleMode);
    StoreLe<std::uint16_t>(s.data(), 0xBC, 1);
    StoreLe<std::uint16_t>(s.data(), 0xBE, 1);
    StoreLe<std::uint16_t>(s.data(), 0xC0, 160);
    StoreLe<std::uint16_t>(s.data(), 0xC2, 250);
    StoreLe<std::uint32_t>(s.data(), 0xC4, 40000);
    // At most 31 bytes from 0xEC on leave 0x10B untouched, just before the name begins at 0x10C.
    std::memcpy(s.data() + 0xEC, m_config.text.data(), std::min<std::size_t>(m_config.text.size(), 31));
    std::memcpy(s.data() + 0x10C, m_config.name.data(), std::min<std::size_t>(m_config.name.size(), 16));
    StoreLe<std::uint32_t>(s.data(), 0x12C, m_config.identity1);
    StoreLe<std::uint16_t>(s.data(), 0x130, m_config.word130);
    StoreLe<std::uint32_t>(s.data(), 0x134, m_config.identity2);
    StoreLe<std::uint32_t>(s.data(), 0x140, m_config.adcWeightBits);
    StoreLe<std::uint32_t>(s.data(), 0x148, m_config.dacWeightBits);
    // Spaced weights lie 8 bytes apart from 0x154, so index 2 is at 0x164. Packed ones lie 4 apart
    // from 0x150, so 32 of them end where the DAC weights start, at 0x1D0. The spaced form has
    // four entries and therefore applies only up to four channels.
    const bool spaced = m_config.spacedInputWeights && m_config.adcChannels <= 4;
    for (unsigned i = 0; i < (spaced ? 4u : 32u); ++i) {
        // A zero entry counts as not set and falls back to the shared weight.
        std::uint32_t w = m_config.adcChannelWeightBits[i] ? m_config.adcChannelWeightBits[i] : m_config.adcWeightBits;
        StoreLe<std::uint32_t>(s.data(), spaced ? 0x154 + 8 * i : 0x150 + 4 * i, w);
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::uint32_t w = m_config.dacChannelWeightBits[i] ? m_config.dacChannelWeightBits[i] : m_config.dacWeightBits;
        StoreLe<std::uint32_t>(s.data(), 0x1D0 + 4 * i, w);
    }
    StoreLe<std::uint16_t>(s.data(), 0x1F8, m_config.moduleCount);
    for (std::size_t i = 0; i < m_config.calibration.size() && i < 126; ++i)
        StoreLe<std::uint32_t>(m_calibration.data(), 4 * i, m_config.calibration[i]);
    // A nonzero setting wins here, and again over the size sent with command 18.
    if (m_config.samplesPerPacket) m_samplesPerPacket = m_config.samplesPerPacket;
}

// Blocked transfers are woken and end as disconnected. Unplug does not wait for them to return.
EmulatedModule::~EmulatedModule() { Unplug(); }

std::vector<wdf::EndpointInfo> EmulatedModule::Endpoints() { return m_config.endpoints; }

// gen is the count noted earlier; a different value now means that Abort or StallPipe has raised
// it since. An endpoint without an entry has not been aborted.
bool EmulatedModule::Aborted(std::uint8_t ep, unsigned long gen) const {
    auto it = m_abortGen.find(ep);
    return it != m_abortGen.end() && it->second != gen;
}

// Gives the next packet number with the planned faults applied; the caller must hold m_mutex. With
// 3 in m_drop the stream runs 1, 2, 4. JumpAfter(5, 100) makes it 4, 5, 100, 101, and
// RestartAfter(5) makes it 4, 5, 1, 2. Each fault is used up when it strikes.
std::uint64_t EmulatedModule::NextNumber() {
    for (;;) {
        if (m_jumpAfter && m_nextNumber == m_jumpAfter + 1) {
            m_nextNumber = m_jumpTo;
            m_jumpAfter = 0;
        }
        if (m_restartAfter && m_nextNumber == m_restartAfter + 1) {
            m_nextNumber = 1;
            m_restartAfter = 0;
        }
        auto d = m_drop.find(m_nextNumber);
        if (d == m_drop.end()) break;
        m_drop.erase(d);
        // The loop then starts over, since the following number may itself be dropped or be the
        // point of a jump.
        ++m_nextNumber;
    }
    return m_nextNumber++;
}

// Runs one transfer and returns its status with the number of bytes moved. A negative timeout
// waits without limit, and zero takes only what is ready now. Waiting releases m_mutex, so other
// threads can send commands while a read blocks.
wdf::TransferResult EmulatedModule::Transfer(std::uint8_t ep, void* buffer, std::size_t length, int timeoutMs,
                                             const std::atomic<bool>* cancel) {
    using clock = std::chrono::steady_clock;
    std::unique_lock lk(m_mutex);
    const unsigned long gen = m_abortGen[ep];
    const auto deadline =
        timeoutMs < 0 ? clock::time_point::max() : clock::now() + std::chrono::milliseconds(timeoutMs);
    // Unplugging outranks cancelling, and both outrank data that is ready. The condition is tested
    // before the first sleep and once more at the deadline, so data arriving just then is not
    // reported as a timeout. cancel is read only when the loop turns, so a sleeping wait needs a
    // notify, like the one in Abort, to see it early.
    auto wait = [&](auto pred) -> wdf::NTSTATUS {
        for (;;) {
            if (m_unplugged) return wdf::STATUS_DEVICE_NOT_CONNECTED;
            if (Aborted(ep, gen) || (cancel && cancel->load())) return wdf::STATUS_CANCELLED;
            if (pred()) return wdf::STATUS_SUCCESS;
            if (deadline == clock::time_point::max())
                m_cv.wait(lk);
            else if (m_cv.wait_until(lk, deadline) == std::cv_status::timeout && !pred()) {
                if (m_unplugged) return wdf::STATUS_DEVICE_NOT_CONNECTED;
                return wdf::STATUS_IO_TIMEOUT;
            }
        }
    };
    if (m_unplugged) return {wdf::STATUS_DEVICE_NOT_CONNECTED, 0};
    if (std::none_of(m_config.endpoints.begin(), m_config.endpoints.end(), [&](auto& e) { return e.address == ep; }))
        return {wdf::STATUS_INVALID_PARAMETER, 0};
    if (m_stalled.count(ep)) return {wdf::STATUS_UNSUCCESSFUL, 0};
    auto* bytes = static_cast<std::uint8_t*>(buffer);

    // Endpoints by role: the module's own numbers answer as the usual four.
    if (ep == m_config.cmdOutEp)
        ep = 0x04;
    else if (ep == m_config.cmdInEp)
        ep = 0x88;
    else if (ep == m_config.dataInEp)
        ep = 0x86;
    else if (ep == m_config.dataOutEp)
        ep = 0x02;
    else if (ep == 0x04 || ep == 0x88 || ep == 0x86 || ep == 0x02)
        ep = (ep & 0x80) | 0x7F;  // no role here
    // If command output is moved to 0x01, a write to 0x01 arrives here as 0x04, while 0x04 itself
    // becomes 0x7F and reaches the default case. An input without a role becomes 0xFF, which keeps
    // the direction bit.
    switch (ep) {
        case 0x04: {
            HandleCommand(bytes, length);
            // Wakes readers waiting for the reply, and also data readers, since the command may
            // have started the stream.
            m_cv.notify_all();
            return {wdf::STATUS_SUCCESS, length};
        }
        case 0x88: {
            wdf::NTSTATUS s = wait([&] { return !m_replies.empty(); });
            if (s != wdf::STATUS_SUCCESS) return {s, 0};
            // One reply per read: what does not fit in the buffer is lost, not kept for the next
            // read.
            std::vector<std::uint8_t> r = std::move(m_replies.front());
            m_replies.pop_front();
            std::size_t n = std::min(length, r.size());
            std::memcpy(bytes, r.data(), n);
            return {wdf::STATUS_SUCCESS, n};
        }
        case 0x86: {
            // Only whole packets are delivered. A buffer under 512 bytes ends at once with success
            // and no data.
            const std::size_t packets = length / kFrame;
            std::size_t done = 0;
            while (done < packets) {
                // Counting from zero, packet n is due n / rate seconds after the start, so at 1000
                // per second packet 5 is due at 5 ms. The sleep gives up the lock, and the stream
                // may be stopped or limited meanwhile, which is why the conditions are tested
                // again afterwards.
                wdf::NTSTATUS s = wait([&] {
                    if (!m_inputRunning || (m_packetLimit && m_streamPackets >= m_packetLimit)) return false;
                    if (m_config.packetRate <= 0.0) return true;
                    auto due =
                        m_streamStart + std::chrono::duration_cast<clock::duration>(
                                            std::chrono::duration<double>(m_streamPackets / m_config.packetRate));
                    if (clock::now() >= due) return true;
                    lk.unlock();
                    std::this_thread::sleep_until(std::min(due, deadline));
                    lk.lock();
                    return m_inputRunning && !(m_packetLimit && m_streamPackets >= m_packetLimit) &&
                           clock::now() >= due;
                });
                if (s != wdf::STATUS_SUCCESS) {
                    // A transfer that already holds packets completes with them, as a short read.
                    if (done > 0 && s == wdf::STATUS_IO_TIMEOUT) break;
                    return {s, done * kFrame};
                }
                // Take the numbers for as many packets as are due now, then fill outside the lock.
                std::size_t batch = packets - done;
                if (m_config.packetRate > 0.0) {
                    double due =
                        (std::chrono::duration<double>(clock::now() - m_streamStart).count()) * m_config.packetRate;
                    // At 1000 per second, 10.5 ms after the start and with 8 packets sent, this
                    // allows 10 - 8 + 1 = 3: those due at 8, 9 and 10 ms. The comparison keeps the
                    // unsigned subtraction from going below zero.
                    std::uint64_t allowed =
                        due > m_streamPackets ? static_cast<std::uint64_t>(due) - m_streamPackets + 1 : 1;
                    batch = std::min<std::size_t>(batch, allowed);
                }
                std::uint64_t numbers[64];
                batch = std::min<std::size_t>(batch, 64);
                if (m_packetLimit) batch = std::min<std::uint64_t>(batch, m_packetLimit - m_streamPackets);
                // Numbers and counters are taken together under the lock, so a second reader
                // cannot get the same packets. S is copied because a command may change the size
                // while the buffer is being filled.
                for (std::size_t k = 0; k < batch; ++k) numbers[k] = NextNumber();
                m_streamPackets += batch;
                m_packetsSent += batch;
                const unsigned S = m_samplesPerPacket;
                lk.unlock();
                for (std::size_t k = 0; k < batch; ++k) {
                    std::uint8_t* p = bytes + (done + k) * kFrame;
                    std::uint16_t samples[252];
                    // The low byte of the packet number becomes the high byte of the samples:
                    // packet 3 holds 0x0300, 0x0301 and so on. Even 252 samples end at 0x03FB,
                    // short of packet 4.
                    const std::uint16_t base = static_cast<std::uint16_t>(numbers[k] << 8);
                    for (unsigned i = 0; i < S; ++i) samples[i] = static_cast<std::uint16_t>(base + i);
                    std::memcpy(p, samples, 2 * S);
                    // 160 samples take 320 bytes and are followed by 184 zeros; the number sits at
                    // 504 whatever the sample count.
                    std::memset(p + 2 * S, 0, 504 - 2 * S);
                    StoreLe<std::uint64_t>(p, 504, numbers[k]);
                }
                lk.lock();
                done += batch;
            }
            return {wdf::STATUS_SUCCESS, done * kFrame};
        }
        case 0x02: {
            // Keeps the beginning of the output and cuts the write that crosses the limit. The
            // writer still sees full success, and the packet count goes on.
            if (m_output.size() < kOutputKeep) {
                std::size_t n = std::min(length, kOutputKeep - m_output.size());
                m_output.insert(m_output.end(), bytes, bytes + n);
            }
            m_outputPackets += length / kFrame;
            return {wdf::STATUS_SUCCESS, length};
        }
        default: {
            // Another endpoint (for example a different plan): accept writes, time out reads.
            if (ep & 0x80) {
                // The condition never holds, so this read can end only with an error status, such
                // as a timeout.
                wdf::NTSTATUS s = wait([] { return false; });
                return {s, 0};
            }
            return {wdf::STATUS_SUCCESS, length};
        }
    }
}

// Carries out one command and queues its reply; Transfer calls it with m_mutex held. Offset 0
// holds the code, 2 a selector for codes 19 and 20, and 4 a length for the block codes. Block data
// starts at 8, which leaves 504 of the 512 bytes for it.
void EmulatedModule::HandleCommand(const std::uint8_t* in, std::size_t length) {
    // Zero filled, so fields missing from a short command read as 0.
    std::array<std::uint8_t, 512> f{};
    std::memcpy(f.data(), in, std::min(length, kFrame));
    if (m_commands.size() < 4096) m_commands.push_back(f);
    const std::uint16_t code = LoadLe<std::uint16_t>(f.data(), 0);
    const std::int32_t len = LoadLe<std::int32_t>(f.data(), 4);
    auto& s = m_state;
    // Copied before the command acts, so cases that change the state have to copy it again.
    std::array<std::uint8_t, 512> reply = s;
    auto replyLength = [&](std::int32_t requested) {
        // A positive setting replaces the requested length, even beyond 504. Only the length field
        // is affected, not the amount of data copied.
        return m_config.blockReplyLength > 0 ? m_config.blockReplyLength : std::clamp<std::int32_t>(requested, 0, 504);
    };
    switch (code) {
        case 0: break;
        case 18: {
            static constexpr std::pair<unsigned, unsigned> kSettable[] = {
                {0x14, 4},  {0x18, 4}, {0x1C, 4}, {0x20, 4}, {0x24, 2}, {0x26, 2},  {0x28, 32},
                {0x68, 32}, {0xA8, 8}, {0xB0, 8}, {0xB8, 2}, {0xBA, 2}, {0xBC, 2},  {0xBE, 2},
                {0xC0, 2},  {0xC2, 2}, {0xC4, 4}, {0xD8, 4}, {0xDC, 4}, {0x138, 4}, {0x13C, 4}};
            // Only the listed ranges are taken from the frame; the channel counts, the name and
            // the other fields stay as the constructor wrote them.
            for (auto [off, n] : kSettable) std::memcpy(s.data() + off, f.data() + off, n);
            std::memset(s.data() + 0x68, 0, 32);  // one-shot channel actions are consumed
            m_samplesPerPacket = m_config.samplesPerPacket
                                     ? m_config.samplesPerPacket
                                     : std::min<unsigned>(LoadLe<std::uint16_t>(f.data(), 0xC0), 252);
            // These words occupy the bytes that block codes read as the length. 1 starts, -1
            // stops, and other values leave the stream as it is.
            const std::int16_t runIn = LoadLe<std::int16_t>(f.data(), 4), runOut = LoadLe<std::int16_t>(f.data(), 6);
            if (runIn == 1) {
                m_inputRunning = true;
                // A start, even of a running stream, begins again at number 1 with fresh pacing
                // and a fresh count against the packet limit. m_packetsSent runs on.
                m_nextNumber = 1;
                m_streamPackets = 0;
                m_streamStart = std::chrono::steady_clock::now();
            } else if (runIn == -1) {
                m_inputRunning = false;
            }
            if (runOut == 1)
                m_outputRunning = true;
            else if (runOut == -1)
                m_outputRunning = false;
            reply = s;
            break;
        }
        case 1: break;  // value 1 is the module's own, at 0xD8 in the state
        case 2:
            std::memcpy(s.data() + 0xDC, f.data() + 0xDC, 4);
            reply = s;
            break;
        case 3:
            std::memcpy(s.data() + 0x13C, f.data() + 0x13C, 4);
            reply = s;
            break;
        case 19:
            if (LoadLe<std::uint16_t>(f.data(), 2) == 1) {  // the calibration table
                std::memcpy(reply.data() + 8, m_calibration.data(), m_calibration.size());
                // The whole table is copied; only the reported length follows the request.
                StoreLe<std::int32_t>(reply.data(), 4, std::clamp<std::int32_t>(len, 0, 504));
                break;
            }
            std::memcpy(reply.data() + 8, m_userArea.data(), 256);
            StoreLe<std::int32_t>(reply.data(), 4, 256);
            break;
        case 20:
            if (const std::uint16_t w2 = LoadLe<std::uint16_t>(f.data(), 2); w2 == 1 || w2 == 2) {
                const std::int32_t n = std::clamp<std::int32_t>(len, 0, 504);
                // A shorter write keeps the tail of the table. A negative length was clamped to 0
                // and changes nothing.
                std::memcpy(m_calibration.data(), f.data() + 8, n);
                StoreLe<std::int32_t>(reply.data(), 4, n);
                break;
            }
            std::memcpy(m_userArea.data(), f.data() + 8, 256);
            StoreLe<std::int32_t>(reply.data(), 4, 256);
            break;
        case 21:
            std::memcpy(reply.data() + 8, m_info.data(), m_info.size());
            StoreLe<std::int32_t>(reply.data(), 4, 44);
            break;
        case 22:
            std::memcpy(m_info.data(), f.data() + 8, m_info.size());
            StoreLe<std::int32_t>(reply.data(), 4, 44);
            break;
        case 769: {
            std::uint64_t now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            // Each word starts 8 bits higher in the clock value, so neighbours share a byte:
            // 0x0123456789AB gives 0x89AB, 0x6789, 0x4567 and so on.
            for (unsigned i = 0; i < 6; ++i)
                StoreLe<std::uint16_t>(reply.data(), 8 + 2 * i, static_cast<std::uint16_t>(now >> (8 * i)));
            StoreLe<std::int32_t>(reply.data(), 4, 0);
            break;
        }
        case 772: {
            std::int32_t n = std::clamp<std::int32_t>(len, 0, 504);
            std::memcpy(m_block.data(), f.data() + 8, n);
            StoreLe<std::int32_t>(reply.data(), 4, n);
            break;
        }
        case 775: {
            // Here the length counts 16-bit words: 252 of them make up the 504 bytes of block
            // data, and the reply repeats the word count.
            std::int32_t n = std::clamp<std::int32_t>(len, 0, 252);
            std::memcpy(m_block.data(), f.data() + 8, 2 * n);
            StoreLe<std::int32_t>(reply.data(), 4, n);
            break;
        }
        case 768:
        case 773:
        case 776:
            // These codes return the same block that 772 and 775 write, whichever of the two wrote
            // it last.
            std::memcpy(reply.data() + 8, m_block.data(), 504);
            StoreLe<std::int32_t>(reply.data(), 4, replyLength(len));
            break;
        default:  // 520, 664, 770, 771, 774 and unknown codes: acknowledged with the length
            reply = f;
            StoreLe<std::int32_t>(reply.data(), 4, len);
            break;
    }
    // Set after the switch, since a reply copied from the state does not hold the code.
    StoreLe<std::uint16_t>(reply.data(), 0, code);
    if (code <= 3 || code == 18) {  // state replies carry the module's two counters
        // Written to the reply alone, so State() does not show them. Block replies are left out
        // because 0xC8 lies inside their data. The second counter stops at 4096, where m_commands
        // stops growing.
        StoreLe<std::uint32_t>(reply.data(), 0xC8, static_cast<std::uint32_t>(m_packetsSent));
        StoreLe<std::uint32_t>(reply.data(), 0xCC, static_cast<std::uint32_t>(m_commands.size()));
    }
    // By now the command has been recorded and has taken effect; only its answer is missing.
    if (m_silent) return;
    std::size_t n = m_shortReplies ? 100 : kFrame;
    m_replies.emplace_back(reply.begin(), reply.begin() + n);
}

// Raises the count that waiting transfers compare with and wakes them. Transfers begun later note
// the new count, so the abort does not carry over to them.
void EmulatedModule::Abort(std::uint8_t endpoint) {
    std::lock_guard lk(m_mutex);
    ++m_abortGen[endpoint];
    m_cv.notify_all();
}

// Replaces the earlier set. Numbers already passed matter only if a restart or jump brings them
// round again.
void EmulatedModule::DropPackets(std::set<std::uint64_t> numbers) {
    std::lock_guard lk(m_mutex);
    m_drop = std::move(numbers);
}
// Zero for after means no jump.
void EmulatedModule::JumpAfter(std::uint64_t after, std::uint64_t to) {
    std::lock_guard lk(m_mutex);
    m_jumpAfter = after;
    m_jumpTo = to;
}
void EmulatedModule::RestartAfter(std::uint64_t after) {
    std::lock_guard lk(m_mutex);
    m_restartAfter = after;
}
// Affects commands still to come; replies already queued can still be read.
void EmulatedModule::SetSilent(bool silent) {
    std::lock_guard lk(m_mutex);
    m_silent = silent;
}
void EmulatedModule::SetShortReplies(bool s) {
    std::lock_guard lk(m_mutex);
    m_shortReplies = s;
}
// m_stalled refuses new transfers at their start, while the raised count is for those already
// waiting.
void EmulatedModule::StallPipe(std::uint8_t ep, bool stalled) {
    std::lock_guard lk(m_mutex);
    if (stalled)
        m_stalled.insert(ep);
    else
        m_stalled.erase(ep);
    ++m_abortGen[ep];
    m_cv.notify_all();
}
// Final: nothing clears the flag, and later transfers fail even if replies are still queued.
void EmulatedModule::Unplug() {
    std::lock_guard lk(m_mutex);
    m_unplugged = true;
    m_cv.notify_all();
}
// Pacing starts afresh because the old count would be measured against the new rate: after 5000
// packets, a change to 100 per second would make the next one due 50 seconds after the start.
// Packet numbers continue.
void EmulatedModule::SetPacketRate(double r) {
    std::lock_guard lk(m_mutex);
    m_config.packetRate = r;
    m_streamPackets = 0;
    m_streamStart = std::chrono::steady_clock::now();
}
void EmulatedModule::SetBlockReplyLength(std::int32_t length) {
    std::lock_guard lk(m_mutex);
    m_config.blockReplyLength = length;
}
// Counts from the last start or rate change; 0 lifts the limit. The notify lets a reader held back
// by the old limit go on.
void EmulatedModule::SetPacketLimit(std::uint64_t packets) {
    std::lock_guard lk(m_mutex);
    m_packetLimit = packets;
    m_cv.notify_all();
}
// Joins the end of the queue as given, regardless of the silent and short reply settings.
void EmulatedModule::InjectReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lk(m_mutex);
    m_replies.push_back(std::move(reply));
    m_cv.notify_all();
}
bool EmulatedModule::InputRunning() const {
    std::lock_guard lk(m_mutex);
    return m_inputRunning;
}
bool EmulatedModule::OutputRunning() const {
    std::lock_guard lk(m_mutex);
    return m_outputRunning;
}
// A total over all starts. Dropped numbers are not in it, as no packet was made for them.
std::uint64_t EmulatedModule::PacketsSent() const {
    std::lock_guard lk(m_mutex);
    return m_packetsSent;
}
std::vector<std::uint8_t> EmulatedModule::OutputBytes() const {
    std::lock_guard lk(m_mutex);
    return m_output;
}
std::uint64_t EmulatedModule::OutputPacketCount() const {
    std::lock_guard lk(m_mutex);
    return m_outputPackets;
}
// Holds the first 4096 commands at most, each padded with zeros or cut to 512 bytes.
std::vector<std::array<std::uint8_t, 512>> EmulatedModule::Commands() const {
    std::lock_guard lk(m_mutex);
    return m_commands;
}
std::array<std::uint8_t, 512> EmulatedModule::State() const {
    std::lock_guard lk(m_mutex);
    return m_state;
}
std::array<std::uint8_t, 504> EmulatedModule::Calibration() const {
    std::lock_guard lk(m_mutex);
    return m_calibration;
}
std::array<std::uint8_t, 256> EmulatedModule::UserArea() const {
    std::lock_guard lk(m_mutex);
    return m_userArea;
}

}  // namespace lyr::usb
