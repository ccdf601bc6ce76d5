#include "platform/usb/EmulatedModule.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/wdf/Endian.h"

namespace usb {

using wdf::LoadLe;
using wdf::StoreLe;

namespace {

constexpr std::size_t kFrame = 512;
constexpr std::size_t kOutputKeep = 8u << 20;

std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

bool ParseUnsigned(const std::string& s, std::uint64_t max, std::uint64_t* out) {
  try {
    std::size_t used = 0;
    unsigned long long v = std::stoull(s, &used, 0);
    if (used != s.size() || v > max || s[0] == '-') return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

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
  ModuleConfig c = *config;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + " \"" + Trim(line) + "\": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = Trim(line);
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
        std::string type = item.substr(colon + 1);
        wdf::PipeType pt;
        if (type == "bulk") pt = wdf::PipeType::Bulk;
        else if (type == "interrupt") pt = wdf::PipeType::Interrupt;
        else if (type == "isochronous") pt = wdf::PipeType::Isochronous;
        else if (type == "control") pt = wdf::PipeType::Control;
        else return fail("unknown endpoint type \"" + type + "\"");
        c.endpoints.push_back({static_cast<std::uint8_t>(addr), pt, 512});
      }
    } else if (key == "adc_channel_weight_bits" || key == "dac_channel_weight_bits") {
      auto items = SplitList(value);
      std::size_t cap = key[0] == 'a' ? 32 : 4;
      if (items.size() > cap) return fail("more than " + std::to_string(cap) + " weights");
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!ParseUnsigned(items[i], 0xFFFFFFFF, &v)) return fail("bad weight \"" + items[i] + "\"");
        if (cap == 32) c.adcChannelWeightBits[i] = static_cast<std::uint32_t>(v);
        else c.dacChannelWeightBits[i] = static_cast<std::uint32_t>(v);
      }
    } else if (key == "calibration") {
      c.calibration.clear();
      auto items = SplitList(value);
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
        if (used != value.size() || !(r >= 0.0) || r > 1e9) return fail("packet rate must be 0 to 1e9");
        c.packetRate = r;
      } catch (...) {
        return fail("packet rate is not a number");
      }
    } else {
      if (!num(0xFFFFFFFFFFFFFFFFull)) return fail("value is not an unsigned number");
      auto need = [&](std::uint64_t max) { return v <= max; };
      if (key == "module_config" && need(0xFFFF)) c.moduleConfig = static_cast<std::uint16_t>(v);
      else if (key == "adc_channels" && need(0xFFFF)) c.adcChannels = static_cast<std::uint16_t>(v);
      else if (key == "dac_channels" && need(0xFFFF)) c.dacChannels = static_cast<std::uint16_t>(v);
      else if (key == "module_mode" && need(0xFFFF)) c.moduleMode = static_cast<std::uint16_t>(v);
      else if (key == "adc_weight_bits" && need(0xFFFFFFFF)) c.adcWeightBits = static_cast<std::uint32_t>(v);
      else if (key == "dac_weight_bits" && need(0xFFFFFFFF)) c.dacWeightBits = static_cast<std::uint32_t>(v);
      else if (key == "module_count" && need(0xFFFF)) c.moduleCount = static_cast<std::uint16_t>(v);
      else if (key == "identity1" && need(0xFFFFFFFF)) c.identity1 = static_cast<std::uint32_t>(v);
      else if (key == "identity2" && need(0xFFFFFFFF)) c.identity2 = static_cast<std::uint32_t>(v);
      else if (key == "word130" && need(0xFFFF)) c.word130 = static_cast<std::uint16_t>(v);
      else if (key == "module_word") c.moduleWord = v;
      else if (key == "block_reply_length" && need(0x7FFFFFFF)) c.blockReplyLength = static_cast<std::int32_t>(v);
      else if (key == "samples_per_packet" && need(252)) c.samplesPerPacket = static_cast<std::uint16_t>(v);
      else if (key == "data_out_ep" && need(0xFF)) c.dataOutEp = static_cast<std::uint8_t>(v);
      else if (key == "data_in_ep" && need(0xFF)) c.dataInEp = static_cast<std::uint8_t>(v);
      else if (key == "cmd_out_ep" && need(0xFF)) c.cmdOutEp = static_cast<std::uint8_t>(v);
      else if (key == "cmd_in_ep" && need(0xFF)) c.cmdInEp = static_cast<std::uint8_t>(v);
      else return fail("unknown key or value out of range");
    }
  }
  *config = c;
  return true;
}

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

EmulatedModule::EmulatedModule(ModuleConfig config) : config_(std::move(config)) {
  auto& s = state_;
  StoreLe<std::uint16_t>(s.data(), 0x08, config_.adcChannels != 0 ? 1 : 0);
  StoreLe<std::uint16_t>(s.data(), 0x0A, config_.dacChannels != 0 ? 1 : 0);
  StoreLe<std::uint16_t>(s.data(), 0x0C, config_.moduleConfig);
  StoreLe<std::uint16_t>(s.data(), 0x0E, config_.adcChannels);
  StoreLe<std::uint16_t>(s.data(), 0x10, config_.dacChannels);
  unsigned ch = std::min<unsigned>(config_.adcChannels, 32);
  StoreLe<std::uint32_t>(s.data(), 0x14, ch >= 32 ? 0xFFFFFFFFu : ((1u << ch) - 1));
  StoreLe<std::uint16_t>(s.data(), 0x24, static_cast<std::uint16_t>(ch));
  StoreLe<std::uint64_t>(s.data(), 0x48, config_.moduleWord);
  StoreLe<std::uint16_t>(s.data(), 0xBA, config_.moduleMode);
  StoreLe<std::uint16_t>(s.data(), 0xBC, 1);
  StoreLe<std::uint16_t>(s.data(), 0xBE, 1);
  StoreLe<std::uint16_t>(s.data(), 0xC0, 160);
  StoreLe<std::uint16_t>(s.data(), 0xC2, 250);
  StoreLe<std::uint32_t>(s.data(), 0xC4, 40000);
  std::memcpy(s.data() + 0xEC, config_.text.data(), std::min<std::size_t>(config_.text.size(), 31));
  std::memcpy(s.data() + 0x10C, config_.name.data(), std::min<std::size_t>(config_.name.size(), 16));
  StoreLe<std::uint32_t>(s.data(), 0x12C, config_.identity1);
  StoreLe<std::uint16_t>(s.data(), 0x130, config_.word130);
  StoreLe<std::uint32_t>(s.data(), 0x134, config_.identity2);
  StoreLe<std::uint32_t>(s.data(), 0x140, config_.adcWeightBits);
  StoreLe<std::uint32_t>(s.data(), 0x148, config_.dacWeightBits);
  for (unsigned i = 0; i < 32; ++i) {
    std::uint32_t w = config_.adcChannelWeightBits[i] ? config_.adcChannelWeightBits[i] : config_.adcWeightBits;
    StoreLe<std::uint32_t>(s.data(), 0x150 + 4 * i, w);
  }
  for (unsigned i = 0; i < 4; ++i) {
    std::uint32_t w = config_.dacChannelWeightBits[i] ? config_.dacChannelWeightBits[i] : config_.dacWeightBits;
    StoreLe<std::uint32_t>(s.data(), 0x1D0 + 4 * i, w);
  }
  StoreLe<std::uint16_t>(s.data(), 0x1F8, config_.moduleCount);
  for (std::size_t i = 0; i < config_.calibration.size() && i < 126; ++i)
    StoreLe<std::uint32_t>(calibration_.data(), 4 * i, config_.calibration[i]);
  if (config_.samplesPerPacket) samplesPerPacket_ = config_.samplesPerPacket;
}

EmulatedModule::~EmulatedModule() { Unplug(); }

std::vector<wdf::EndpointInfo> EmulatedModule::Endpoints() { return config_.endpoints; }

bool EmulatedModule::Aborted(std::uint8_t ep, unsigned long gen) const {
  auto it = abortGen_.find(ep);
  return it != abortGen_.end() && it->second != gen;
}

std::uint64_t EmulatedModule::NextNumber() {
  for (;;) {
    if (jumpAfter_ && nextNumber_ == jumpAfter_ + 1) {
      nextNumber_ = jumpTo_;
      jumpAfter_ = 0;
    }
    if (restartAfter_ && nextNumber_ == restartAfter_ + 1) {
      nextNumber_ = 1;
      restartAfter_ = 0;
    }
    auto d = drop_.find(nextNumber_);
    if (d == drop_.end()) break;
    drop_.erase(d);
    ++nextNumber_;
  }
  return nextNumber_++;
}

wdf::TransferResult EmulatedModule::Transfer(std::uint8_t ep, void* buffer, std::size_t length, int timeoutMs,
                                             const std::atomic<bool>* cancel) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(m_);
  const unsigned long gen = abortGen_[ep];
  const auto deadline = timeoutMs < 0 ? clock::time_point::max() : clock::now() + std::chrono::milliseconds(timeoutMs);
  auto wait = [&](auto pred) -> wdf::NTSTATUS {
    for (;;) {
      if (unplugged_) return wdf::STATUS_DEVICE_NOT_CONNECTED;
      if (Aborted(ep, gen) || (cancel && cancel->load())) return wdf::STATUS_CANCELLED;
      if (pred()) return wdf::STATUS_SUCCESS;
      if (deadline == clock::time_point::max()) cv_.wait(lk);
      else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !pred()) {
        if (unplugged_) return wdf::STATUS_DEVICE_NOT_CONNECTED;
        return wdf::STATUS_IO_TIMEOUT;
      }
    }
  };
  if (unplugged_) return {wdf::STATUS_DEVICE_NOT_CONNECTED, 0};
  if (std::none_of(config_.endpoints.begin(), config_.endpoints.end(), [&](auto& e) { return e.address == ep; }))
    return {wdf::STATUS_INVALID_PARAMETER, 0};
  if (stalled_.count(ep)) return {wdf::STATUS_UNSUCCESSFUL, 0};
  auto* bytes = static_cast<std::uint8_t*>(buffer);

  // Endpoints by role: the module's own numbers answer as the usual four.
  if (ep == config_.cmdOutEp) ep = 0x04;
  else if (ep == config_.cmdInEp) ep = 0x88;
  else if (ep == config_.dataInEp) ep = 0x86;
  else if (ep == config_.dataOutEp) ep = 0x02;
  else if (ep == 0x04 || ep == 0x88 || ep == 0x86 || ep == 0x02) ep = (ep & 0x80) | 0x7F;  // no role here
  switch (ep) {
    case 0x04: {
      HandleCommand(bytes, length);
      cv_.notify_all();
      return {wdf::STATUS_SUCCESS, length};
    }
    case 0x88: {
      wdf::NTSTATUS s = wait([&] { return !replies_.empty(); });
      if (s != wdf::STATUS_SUCCESS) return {s, 0};
      std::vector<std::uint8_t> r = std::move(replies_.front());
      replies_.pop_front();
      std::size_t n = std::min(length, r.size());
      std::memcpy(bytes, r.data(), n);
      return {wdf::STATUS_SUCCESS, n};
    }
    case 0x86: {
      const std::size_t packets = length / kFrame;
      std::size_t done = 0;
      while (done < packets) {
        wdf::NTSTATUS s = wait([&] {
          if (!inputRunning_ || (packetLimit_ && streamPackets_ >= packetLimit_)) return false;
          if (config_.packetRate <= 0.0) return true;
          auto due = streamStart_ + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(streamPackets_ / config_.packetRate));
          if (clock::now() >= due) return true;
          lk.unlock();
          std::this_thread::sleep_until(std::min(due, deadline));
          lk.lock();
          return inputRunning_ && !(packetLimit_ && streamPackets_ >= packetLimit_) && clock::now() >= due;
        });
        if (s != wdf::STATUS_SUCCESS) {
          // A transfer that already holds packets completes with them, as a short read.
          if (done > 0 && s == wdf::STATUS_IO_TIMEOUT) break;
          return {s, done * kFrame};
        }
        // Take the numbers for as many packets as are due now, then fill outside the lock.
        std::size_t batch = packets - done;
        if (config_.packetRate > 0.0) {
          double due = (std::chrono::duration<double>(clock::now() - streamStart_).count()) * config_.packetRate;
          std::uint64_t allowed = due > streamPackets_ ? static_cast<std::uint64_t>(due) - streamPackets_ + 1 : 1;
          batch = std::min<std::size_t>(batch, allowed);
        }
        std::uint64_t numbers[64];
        batch = std::min<std::size_t>(batch, 64);
        if (packetLimit_) batch = std::min<std::uint64_t>(batch, packetLimit_ - streamPackets_);
        for (std::size_t k = 0; k < batch; ++k) numbers[k] = NextNumber();
        streamPackets_ += batch;
        packetsSent_ += batch;
        const unsigned S = samplesPerPacket_;
        lk.unlock();
        for (std::size_t k = 0; k < batch; ++k) {
          std::uint8_t* p = bytes + (done + k) * kFrame;
          std::uint16_t samples[252];
          const std::uint16_t base = static_cast<std::uint16_t>(numbers[k] << 8);
          for (unsigned i = 0; i < S; ++i) samples[i] = static_cast<std::uint16_t>(base + i);
          std::memcpy(p, samples, 2 * S);
          std::memset(p + 2 * S, 0, 504 - 2 * S);
          StoreLe<std::uint64_t>(p, 504, numbers[k]);
        }
        lk.lock();
        done += batch;
      }
      return {wdf::STATUS_SUCCESS, done * kFrame};
    }
    case 0x02: {
      if (output_.size() < kOutputKeep) {
        std::size_t n = std::min(length, kOutputKeep - output_.size());
        output_.insert(output_.end(), bytes, bytes + n);
      }
      outputPackets_ += length / kFrame;
      return {wdf::STATUS_SUCCESS, length};
    }
    default: {
      // Another endpoint (for example a different plan): accept writes, time out reads.
      if (ep & 0x80) {
        wdf::NTSTATUS s = wait([] { return false; });
        return {s, 0};
      }
      return {wdf::STATUS_SUCCESS, length};
    }
  }
}

void EmulatedModule::HandleCommand(const std::uint8_t* in, std::size_t length) {
  std::array<std::uint8_t, 512> f{};
  std::memcpy(f.data(), in, std::min(length, kFrame));
  if (commands_.size() < 4096) commands_.push_back(f);
  const std::uint16_t code = LoadLe<std::uint16_t>(f.data(), 0);
  const std::int32_t len = LoadLe<std::int32_t>(f.data(), 4);
  auto& s = state_;
  std::array<std::uint8_t, 512> reply = s;
  auto replyLength = [&](std::int32_t requested) {
    return config_.blockReplyLength > 0 ? config_.blockReplyLength : std::clamp<std::int32_t>(requested, 0, 504);
  };
  switch (code) {
    case 0:
      break;
    case 18: {
      static constexpr std::pair<unsigned, unsigned> kSettable[] = {
          {0x14, 4}, {0x18, 4}, {0x1C, 4}, {0x20, 4}, {0x24, 2}, {0x26, 2}, {0x28, 32}, {0x68, 32}, {0xA8, 8},
          {0xB0, 8}, {0xB8, 2}, {0xBA, 2}, {0xBC, 2}, {0xBE, 2}, {0xC0, 2}, {0xC2, 2}, {0xC4, 4}, {0xD8, 4}, {0xDC, 4},
          {0x138, 4}, {0x13C, 4}};
      for (auto [off, n] : kSettable) std::memcpy(s.data() + off, f.data() + off, n);
      std::memset(s.data() + 0x68, 0, 32);  // one-shot channel actions are consumed
      samplesPerPacket_ = config_.samplesPerPacket ? config_.samplesPerPacket
                                                   : std::min<unsigned>(LoadLe<std::uint16_t>(f.data(), 0xC0), 252);
      const std::int16_t runIn = LoadLe<std::int16_t>(f.data(), 4), runOut = LoadLe<std::int16_t>(f.data(), 6);
      if (runIn == 1) {
        inputRunning_ = true;
        nextNumber_ = 1;
        streamPackets_ = 0;
        streamStart_ = std::chrono::steady_clock::now();
      } else if (runIn == -1) {
        inputRunning_ = false;
      }
      if (runOut == 1) outputRunning_ = true;
      else if (runOut == -1) outputRunning_ = false;
      reply = s;
      break;
    }
    case 1:
      break;  // value 1 is the module's own, at 0xD8 in the state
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
        std::memcpy(reply.data() + 8, calibration_.data(), calibration_.size());
        StoreLe<std::int32_t>(reply.data(), 4, std::clamp<std::int32_t>(len, 0, 504));
        break;
      }
      std::memcpy(reply.data() + 8, userArea_.data(), 256);
      StoreLe<std::int32_t>(reply.data(), 4, 256);
      break;
    case 20:
      if (const std::uint16_t w2 = LoadLe<std::uint16_t>(f.data(), 2); w2 == 1 || w2 == 2) {
        const std::int32_t n = std::clamp<std::int32_t>(len, 0, 504);
        std::memcpy(calibration_.data(), f.data() + 8, n);
        StoreLe<std::int32_t>(reply.data(), 4, n);
        break;
      }
      std::memcpy(userArea_.data(), f.data() + 8, 256);
      StoreLe<std::int32_t>(reply.data(), 4, 256);
      break;
    case 21:
      std::memcpy(reply.data() + 8, info_.data(), info_.size());
      StoreLe<std::int32_t>(reply.data(), 4, 44);
      break;
    case 22:
      std::memcpy(info_.data(), f.data() + 8, info_.size());
      StoreLe<std::int32_t>(reply.data(), 4, 44);
      break;
    case 769: {
      std::uint64_t now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (unsigned i = 0; i < 6; ++i) StoreLe<std::uint16_t>(reply.data(), 8 + 2 * i, static_cast<std::uint16_t>(now >> (8 * i)));
      StoreLe<std::int32_t>(reply.data(), 4, 0);
      break;
    }
    case 772: {
      std::int32_t n = std::clamp<std::int32_t>(len, 0, 504);
      std::memcpy(block_.data(), f.data() + 8, n);
      StoreLe<std::int32_t>(reply.data(), 4, n);
      break;
    }
    case 775: {
      std::int32_t n = std::clamp<std::int32_t>(len, 0, 252);
      std::memcpy(block_.data(), f.data() + 8, 2 * n);
      StoreLe<std::int32_t>(reply.data(), 4, n);
      break;
    }
    case 768:
    case 773:
    case 776:
      std::memcpy(reply.data() + 8, block_.data(), 504);
      StoreLe<std::int32_t>(reply.data(), 4, replyLength(len));
      break;
    default:  // 520, 664, 770, 771, 774 and unknown codes: acknowledged with the length
      reply = f;
      StoreLe<std::int32_t>(reply.data(), 4, len);
      break;
  }
  StoreLe<std::uint16_t>(reply.data(), 0, code);
  if (code <= 3 || code == 18) {  // state replies carry the module's two counters
    StoreLe<std::uint32_t>(reply.data(), 0xC8, static_cast<std::uint32_t>(packetsSent_));
    StoreLe<std::uint32_t>(reply.data(), 0xCC, static_cast<std::uint32_t>(commands_.size()));
  }
  if (silent_) return;
  std::size_t n = shortReplies_ ? 100 : kFrame;
  replies_.emplace_back(reply.begin(), reply.begin() + n);
}

void EmulatedModule::Abort(std::uint8_t endpoint) {
  std::lock_guard lk(m_);
  ++abortGen_[endpoint];
  cv_.notify_all();
}

void EmulatedModule::DropPackets(std::set<std::uint64_t> numbers) {
  std::lock_guard lk(m_);
  drop_ = std::move(numbers);
}
void EmulatedModule::JumpAfter(std::uint64_t after, std::uint64_t to) {
  std::lock_guard lk(m_);
  jumpAfter_ = after;
  jumpTo_ = to;
}
void EmulatedModule::RestartAfter(std::uint64_t after) {
  std::lock_guard lk(m_);
  restartAfter_ = after;
}
void EmulatedModule::SetSilent(bool silent) {
  std::lock_guard lk(m_);
  silent_ = silent;
}
void EmulatedModule::SetShortReplies(bool s) {
  std::lock_guard lk(m_);
  shortReplies_ = s;
}
void EmulatedModule::StallPipe(std::uint8_t ep, bool stalled) {
  std::lock_guard lk(m_);
  if (stalled) stalled_.insert(ep);
  else stalled_.erase(ep);
  ++abortGen_[ep];
  cv_.notify_all();
}
void EmulatedModule::Unplug() {
  std::lock_guard lk(m_);
  unplugged_ = true;
  cv_.notify_all();
}
void EmulatedModule::SetPacketRate(double r) {
  std::lock_guard lk(m_);
  config_.packetRate = r;
  streamPackets_ = 0;
  streamStart_ = std::chrono::steady_clock::now();
}
void EmulatedModule::SetBlockReplyLength(std::int32_t length) {
  std::lock_guard lk(m_);
  config_.blockReplyLength = length;
}
void EmulatedModule::SetPacketLimit(std::uint64_t packets) {
  std::lock_guard lk(m_);
  packetLimit_ = packets;
  cv_.notify_all();
}
void EmulatedModule::InjectReply(std::vector<std::uint8_t> reply) {
  std::lock_guard lk(m_);
  replies_.push_back(std::move(reply));
  cv_.notify_all();
}
bool EmulatedModule::InputRunning() const {
  std::lock_guard lk(m_);
  return inputRunning_;
}
bool EmulatedModule::OutputRunning() const {
  std::lock_guard lk(m_);
  return outputRunning_;
}
std::uint64_t EmulatedModule::PacketsSent() const {
  std::lock_guard lk(m_);
  return packetsSent_;
}
std::vector<std::uint8_t> EmulatedModule::OutputBytes() const {
  std::lock_guard lk(m_);
  return output_;
}
std::uint64_t EmulatedModule::OutputPacketCount() const {
  std::lock_guard lk(m_);
  return outputPackets_;
}
std::vector<std::array<std::uint8_t, 512>> EmulatedModule::Commands() const {
  std::lock_guard lk(m_);
  return commands_;
}
std::array<std::uint8_t, 512> EmulatedModule::State() const {
  std::lock_guard lk(m_);
  return state_;
}
std::array<std::uint8_t, 504> EmulatedModule::Calibration() const {
  std::lock_guard lk(m_);
  return calibration_;
}
std::array<std::uint8_t, 256> EmulatedModule::UserArea() const {
  std::lock_guard lk(m_);
  return userArea_;
}

}  // namespace usb
