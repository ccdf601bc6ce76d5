// File sources of simulated input channels: raw float32, WAV and one CSV column.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/server/SimServer.h"

namespace lyr::server {
namespace {

constexpr uint64_t kMaxCsvBytes = uint64_t{256} << 20;

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

uint32_t Le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

float FloatFromLe(const unsigned char* p) {
    const uint32_t bits = Le32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Opens `path` for reading and reports its size; the message names the file.
bool OpenSized(const std::string& path, std::ifstream& in, uint64_t& size, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return Fail(error, "cannot open '" + path + "': " + (ec ? ec.message() : std::string("not a regular file")));
    size = std::filesystem::file_size(path, ec);
    if (ec) return Fail(error, "cannot read '" + path + "': " + ec.message());
    in.open(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open '" + path + "': " + std::strerror(errno));
    return true;
}

bool LoadF32(const std::string& path, std::vector<float>& out, std::string* error) {
    std::ifstream in;
    uint64_t size = 0;
    if (!OpenSized(path, in, size, error)) return false;
    const uint64_t n = size / 4;  // a trailing partial sample is ignored
    if (n == 0) return Fail(error, "file '" + path + "' holds no samples");
    if (n > static_cast<uint64_t>(SimServer::kMaxFileSamples))
        return Fail(error, "file '" + path + "' holds " + std::to_string(n) + " samples (at most " +
                               std::to_string(SimServer::kMaxFileSamples) + ")");
    out.resize(static_cast<size_t>(n));
    std::vector<unsigned char> chunk(1 << 16);
    size_t done = 0;
    while (done < out.size()) {
        const size_t take = std::min(chunk.size() / 4, out.size() - done);
        if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(take * 4)))
            return Fail(error, "cannot read '" + path + "'");
        for (size_t i = 0; i < take; ++i) out[done + i] = FloatFromLe(chunk.data() + 4 * i);
        done += take;
    }
    return true;
}

bool LoadWav(const std::string& path, int channel, std::vector<float>& out, float& rate, std::string* error) {
    std::ifstream in;
    uint64_t size = 0;
    if (!OpenSized(path, in, size, error)) return false;
    std::array<unsigned char, 12> riff{};
    if (size < 12 || !in.read(reinterpret_cast<char*>(riff.data()), 12) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return Fail(error, "file '" + path + "' is not a WAV file (no RIFF/WAVE header)");
    uint64_t pos = 12;
    bool haveFormat = false;
    uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
    uint32_t sampleRate = 0;
    while (pos + 8 <= size) {
        std::array<unsigned char, 8> head{};
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(head.data()), 8)) break;
        const uint64_t chunkSize = Le32(head.data() + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            if (chunkSize < 16) return Fail(error, "file '" + path + "': WAV format chunk too short");
            std::array<unsigned char, 40> f{};
            const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkSize, f.size()));
            if (!in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(take)))
                return Fail(error, "file '" + path + "': truncated WAV format chunk");
            format = Le16(f.data());
            channels = Le16(f.data() + 2);
            sampleRate = Le32(f.data() + 4);
            blockAlign = Le16(f.data() + 12);
            bits = Le16(f.data() + 14);
            if (format == 0xFFFE && take >= 26) format = Le16(f.data() + 24);  // extensible: sub-format
            haveFormat = true;
        } else if (std::memcmp(head.data(), "data", 4) == 0) {
            if (!haveFormat) return Fail(error, "file '" + path + "': WAV data before its format chunk");
            const bool pcm16 = format == 1 && bits == 16;
            const bool pcm32 = format == 1 && bits == 32;
            const bool f32 = format == 3 && bits == 32;
            if (!pcm16 && !pcm32 && !f32)
                return Fail(error, "file '" + path + "': WAV sample format " + std::to_string(format) + " with " +
                                       std::to_string(bits) + " bits is not supported (PCM16, PCM32, float32)");
            const unsigned bytes = bits / 8;
            if (channels == 0 || blockAlign != channels * bytes)
                return Fail(error, "file '" + path + "': inconsistent WAV format chunk");
            if (channel < 0 || channel >= channels)
                return Fail(error, "file '" + path + "': channel " + std::to_string(channel) + " not present (" +
                                       std::to_string(channels) + " channels)");
            if (sampleRate == 0 || sampleRate > SimServer::kMaxRate)
                return Fail(error, "file '" + path + "': WAV rate " + std::to_string(sampleRate) + " Hz out of range");
            // A data size beyond the end of the file (streamed writers) means "to the end".
            const uint64_t avail = std::min<uint64_t>(chunkSize, size - body);
            const uint64_t frames = avail / blockAlign;
            if (frames == 0) return Fail(error, "file '" + path + "' holds no samples");
            if (frames > static_cast<uint64_t>(SimServer::kMaxFileSamples))
                return Fail(error, "file '" + path + "' holds " + std::to_string(frames) + " samples (at most " +
                                       std::to_string(SimServer::kMaxFileSamples) + ")");
            out.resize(static_cast<size_t>(frames));
            std::vector<unsigned char> chunk(static_cast<size_t>(blockAlign) * 4096);
            size_t done = 0;
            while (done < out.size()) {
                const size_t take = std::min<size_t>(4096, out.size() - done);
                if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(take * blockAlign)))
                    return Fail(error, "cannot read '" + path + "'");
                for (size_t i = 0; i < take; ++i) {
                    const unsigned char* p = chunk.data() + i * blockAlign + static_cast<size_t>(channel) * bytes;
                    float v;
                    if (pcm16)
                        v = static_cast<float>(static_cast<int16_t>(Le16(p))) / 32768.0f;
                    else if (pcm32)
                        v = static_cast<float>(static_cast<double>(static_cast<int32_t>(Le32(p))) / 2147483648.0);
                    else
                        v = FloatFromLe(p);
                    out[done + i] = v;
                }
                done += take;
            }
            rate = static_cast<float>(sampleRate);
            return true;
        }
        pos = body + chunkSize + (chunkSize & 1);  // chunks are padded to even sizes
    }
    return Fail(error, "file '" + path + "': no WAV data chunk");
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool ParseFloatField(std::string_view s, float& v) {
    s = Trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return false;
    v = static_cast<float>(d);
    return true;
}

// One column of a text table separated by ',', ';' or tabs. A first line whose field is not a
// number is a header; empty lines are skipped.
bool LoadCsv(const std::string& path, int column, std::vector<float>& out, std::string* error) {
    std::ifstream in;
    uint64_t size = 0;
    if (!OpenSized(path, in, size, error)) return false;
    if (size > kMaxCsvBytes)
        return Fail(error, "file '" + path + "' is larger than " + std::to_string(kMaxCsvBytes >> 20) + " MiB");
    if (column < 0) return Fail(error, "file '" + path + "': column " + std::to_string(column) + " is negative");
    std::string line;
    size_t lineNo = 0;
    bool first = true;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string_view rest = Trim(line);
        if (rest.empty()) continue;
        std::string_view field;
        bool found = false;
        for (int c = 0; c <= column; ++c) {
            const size_t cut = rest.find_first_of(",;\t");
            if (c == column) {
                field = rest.substr(0, cut);
                found = true;
                break;
            }
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        float v = 0;
        if (found && ParseFloatField(field, v)) {
            out.push_back(v);
        } else if (!first) {
            return Fail(error, "file '" + path + "' line " + std::to_string(lineNo) + ": column " +
                                   std::to_string(column) +
                                   (found ? " '" + std::string(Trim(field)) + "' is not a number" : " is missing"));
        }
        first = false;
        if (out.size() > static_cast<size_t>(SimServer::kMaxFileSamples))
            return Fail(error, "file '" + path + "' holds more than " + std::to_string(SimServer::kMaxFileSamples) +
                                   " samples");
    }
    if (out.empty()) return Fail(error, "file '" + path + "' holds no samples in column " + std::to_string(column));
    return true;
}

}  // namespace

bool SimServer::LoadFileSource(SourceSpec& spec, std::string* error) {
    if (spec.kind != SourceSpec::Kind::File) return true;
    const std::string ext = Lower(std::filesystem::path(spec.path).extension().string());
    auto data = std::make_shared<std::vector<float>>();
    float rate = 0.0f;
    bool ok = false;
    if (ext == ".f32") {
        if (spec.column != 0) return Fail(error, "file '" + spec.path + "': a raw float32 file has one column only");
        ok = LoadF32(spec.path, *data, error);
    } else if (ext == ".wav") {
        ok = LoadWav(spec.path, spec.column, *data, rate, error);
    } else if (ext == ".csv" || ext == ".txt") {
        ok = LoadCsv(spec.path, spec.column, *data, error);
    } else {
        return Fail(error, "file '" + spec.path + "': unknown type '" + ext + "' (expected .f32, .wav or .csv)");
    }
    if (!ok) return false;
    spec.samples = std::move(data);
    spec.fileRate = rate;
    return true;
}

}  // namespace lyr::server
