// The sources of input channels: generators (exact functions of the sample index) and files
// (raw float32, sound files and one CSV column).

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <system_error>

#include <sys/mman.h>

#include "platform/base/Endian.h"
#include "platform/server/SimServer.h"
#include "platform/sound/Sound.h"

namespace lyr::server {
namespace {

constexpr uint64_t kMaxCsvBytes = uint64_t{256} << 20;

bool IsSoundExtension(const std::string& ext) {
    static constexpr const char* kSound[] = {".wav", ".wave", ".rf64", ".w64", ".flac", ".aif", ".aiff", ".au", ".caf"};
    return std::find(std::begin(kSound), std::end(kSound), ext) != std::end(kSound);
}

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A non-finite sample is refused, as in CSV files: formulas over it would give nothing useful.
bool AllFinite(const std::vector<float>& samples, const std::string& path, std::string* error) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (!std::isfinite(samples[i]))
            return Fail(error, "file '" + path + "': sample " + std::to_string(i) + " is not a finite number");
    return true;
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

bool LoadF32(const std::string& path, FileSamples& out, std::string* error) {
    std::ifstream in;
    uint64_t size = 0;
    if (!OpenSized(path, in, size, error)) return false;
    const uint64_t n = size / 4;  // a trailing partial sample is ignored
    if (n == 0) return Fail(error, "file '" + path + "' holds no samples");
    if (n > static_cast<uint64_t>(SimServer::kMaxFileSamples))
        return Fail(error, "file '" + path + "' holds " + std::to_string(n) + " samples (at most " +
                               std::to_string(SimServer::kMaxFileSamples) + ")");
    // Read straight into storage that is not zeroed first, in runs that stay in cache, and check
    // each run for finiteness right after it arrives: one pass over memory. The storage is an
    // anonymous mapping that asks for huge pages: a long recording then takes a few hundred
    // page faults instead of one per 4 KiB, most of the load's time otherwise.
    const auto count = static_cast<size_t>(n);
    const size_t bytes = count * sizeof(float);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return Fail(error, "file '" + path + "': no memory for " + std::to_string(count) + " samples");
    // Advice only: without huge pages the load is slower, never wrong.
    (void)madvise(memory, bytes, MADV_HUGEPAGE);
    std::shared_ptr<float[]> storage(static_cast<float*>(memory), [bytes](float* p) { munmap(p, bytes); });
    constexpr size_t kRun = size_t{1} << 18;
    for (size_t done = 0; done < count;) {
        const size_t take = std::min(kRun, count - done);
        float* run = storage.get() + done;
        if (!in.read(reinterpret_cast<char*>(run), static_cast<std::streamsize>(take * sizeof(float))))
            return Fail(error, "cannot read '" + path + "'");
        if constexpr (std::endian::native != std::endian::little) DecodeF32Le(run, take, run);
        // Exponent bits all set: infinity or NaN. Or-ed over the run so the loop vectorises.
        uint32_t nonFinite = 0;
        for (size_t i = 0; i < take; ++i) {
            uint32_t bits;
            std::memcpy(&bits, run + i, sizeof bits);
            nonFinite |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
        }
        if (nonFinite)
            for (size_t i = 0; i < take; ++i)
                if (!std::isfinite(run[i]))
                    return Fail(error,
                                "file '" + path + "': sample " + std::to_string(done + i) + " is not a finite number");
        done += take;
    }
    out = FileSamples(std::move(storage), count);
    return true;
}

// Every sound file libsndfile reads (WAV 8/16/24/32-bit, float, double, RF64, W64, FLAC, ...).
bool LoadSound(const std::string& path, int channel, std::vector<float>& out, float& rate, std::string& notice,
               std::string* error) {
    auto reader = sound::SoundReader::Open(path);
    if (!reader) return Fail(error, "file " + reader.error().reason);
    const sound::SoundInfo& info = reader->Info();
    auto samples = reader->ReadChannel(channel, SimServer::kMaxFileSamples);
    if (!samples) return Fail(error, "file " + samples.error().reason);
    if (samples->empty()) return Fail(error, "file '" + path + "' holds no samples");
    if (!AllFinite(*samples, path, error)) return false;
    if (reader->Info().truncated)
        notice = "file '" + path + "': the data ends after " + std::to_string(reader->Info().frames) + " of " +
                 std::to_string(reader->Info().declaredFrames) + " frames the header gives; playing those";
    out = std::move(*samples);
    rate = static_cast<float>(info.rate);
    return true;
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
    return std::isfinite(v);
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
            return Fail(error,
                        "file '" + path + "' line " + std::to_string(lineNo) + ": column " + std::to_string(column) +
                            (found ? " '" + std::string(Trim(field)) + "' is not a finite number" : " is missing"));
        }
        first = false;
        if (out.size() > static_cast<size_t>(SimServer::kMaxFileSamples))
            return Fail(error, "file '" + path + "' holds more than " + std::to_string(SimServer::kMaxFileSamples) +
                                   " samples");
    }
    if (out.empty()) return Fail(error, "file '" + path + "' holds no samples in column " + std::to_string(column));
    return true;
}

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Standard normal value that depends only on (seed, k): Box-Muller over two hashed uniforms.
double Gaussian(uint32_t seed, int64_t k) {
    const uint64_t base = SplitMix(seed);
    const uint64_t h1 = SplitMix(base ^ (static_cast<uint64_t>(k) << 1));
    const uint64_t h2 = SplitMix(base ^ ((static_cast<uint64_t>(k) << 1) | 1u));
    const double u1 = (static_cast<double>(h1 >> 11) + 0.5) * 0x1.0p-53;
    const double u2 = static_cast<double>(h2 >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double Frac(double x) { return x - std::floor(x); }

}  // namespace

// Every read of the same sample gives the same value however the clock was advanced.
float SourceValue(const SourceSpec& s, double rate, int64_t k) {
    const double t = static_cast<double>(k) / rate;
    switch (s.kind) {
        case SourceSpec::Kind::Sine: {
            const double cycles = Frac(s.frequency * static_cast<double>(k) / rate);
            return static_cast<float>(s.amplitude * std::sin(2.0 * std::numbers::pi * cycles + s.phase));
        }
        case SourceSpec::Kind::Square: {
            const double x = Frac(s.frequency * t + s.phase / (2.0 * std::numbers::pi));
            return static_cast<float>(x < 0.5 ? s.amplitude : -s.amplitude);
        }
        case SourceSpec::Kind::Triangle: {
            // Starts at 0 rising, like a sine of the same phase.
            const double x = Frac(s.frequency * t + s.phase / (2.0 * std::numbers::pi));
            const double v = x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0);
            return static_cast<float>(s.amplitude * v);
        }
        case SourceSpec::Kind::Const: return static_cast<float>(s.amplitude);
        case SourceSpec::Kind::Ramp: return static_cast<float>(s.frequency * t + s.phase);
        case SourceSpec::Kind::Noise: return static_cast<float>(s.amplitude * Gaussian(s.seed, k));
        case SourceSpec::Kind::Pushed: return 0.0f;
        case SourceSpec::Kind::File: {
            if (!s.samples || s.samples->empty()) return 0.0f;
            const auto n = static_cast<int64_t>(s.samples->size());
            if (s.once && k >= n) return 0.0f;
            const int64_t m = k % n;
            return (*s.samples)[static_cast<size_t>(m < 0 ? m + n : m)];
        }
    }
    return 0.0f;
}

bool SimServer::LoadFileSource(SourceSpec& spec, std::string* error) {
    if (spec.kind != SourceSpec::Kind::File) return true;
    const std::string ext = Lower(std::filesystem::path(spec.path).extension().string());
    FileSamples data;
    std::vector<float> loaded;  // the CSV and sound loaders fill a vector
    float rate = 0.0f;
    std::string notice;
    bool sound = false;
    bool ok = false;
    if (ext == ".f32") {
        if (spec.column != 0) return Fail(error, "file '" + spec.path + "': a raw float32 file has one column only");
        ok = LoadF32(spec.path, data, error);
    } else if (ext == ".csv" || ext == ".txt") {
        ok = LoadCsv(spec.path, spec.column, loaded, error);
    } else if (IsSoundExtension(ext)) {
        ok = LoadSound(spec.path, spec.column, loaded, rate, notice, error);
        sound = true;
    } else {
        return Fail(error,
                    "file '" + spec.path + "': unknown type '" + ext +
                        "' (expected .f32, .csv, .txt or a sound file: .wav, .rf64, .w64, .flac, .aiff, .au, .caf)");
    }
    if (!ok) return false;
    if (data.empty()) data = FileSamples(std::move(loaded));
    spec.samples = std::make_shared<const FileSamples>(std::move(data));
    spec.fileRate = rate;
    spec.soundFile = sound;
    spec.notice = std::move(notice);
    return true;
}

}  // namespace lyr::server
