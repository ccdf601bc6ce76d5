/*
 * Turns the bytes of a response file into the n values that a filter design works with.
 * ReadDtnResponse loads the file, ParseDtn locates the two header numbers by the markers around
 * them and then takes one value per line, and ResampleResponse fits these to the block length. The
 * search position only moves forward, and a missing header marker ends parsing with valid still
 * false.
 */
#include "formula/engine/DtnFile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>

namespace lyr::formula {
namespace {

constexpr std::uint8_t kGhe = 0xC3;  // "Г" in Windows-1251, first letter of the unit Гц

// Position just after the first occurrence of `marker` at or after `from`, or npos.
std::size_t After(std::span<const std::uint8_t> b, std::size_t from, std::span<const std::uint8_t> marker) {
    // A start past the end would form an invalid iterator, so it counts as not found.
    if (from > b.size()) return std::string::npos;
    auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), marker.begin(), marker.end());
    if (it == b.end()) return std::string::npos;
    return static_cast<std::size_t>(it - b.begin()) + marker.size();
}

std::size_t Find(std::span<const std::uint8_t> b, std::size_t from, std::uint8_t c) {
    for (std::size_t i = from; i < b.size(); ++i)
        if (b[i] == c) return i;
    return std::string::npos;
}

}  // namespace

float ParseDtnNumber(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    // For "-12,5" the value runs through 1, 12 and 12 + 0.1 * 5 = 12.5 and is negated at the end.
    // Text without digits gives 0, and "1e3" reads as 1.
    float value = 0.0f;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10.0f + static_cast<float>(text[i] - '0');
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        float weight = 0.1f;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value += weight * static_cast<float>(text[i] - '0');
            weight *= 0.1f;
        }
    }
    if (!std::isfinite(value)) value = FLT_MAX;
    return negative ? -value : value;
}

DtnResponse ParseDtn(std::span<const std::uint8_t> b, double fs) {
    DtnResponse r;
    static constexpr std::uint8_t kUpTo[] = {0xE4, 0xEE, 0x20};  // "до "
    static constexpr std::uint8_t kDash[] = {0x20, 0x2D, 0x20};  // " - "
    static constexpr std::uint8_t kClose[] = {')'};

    // The header fields are filled as they are found, so maxFrequency may already be set when a
    // later marker is missing; only valid tells whether the result is usable.
    std::size_t p = After(b, 0, kUpTo);
    if (p == std::string::npos) return r;
    std::size_t end = Find(b, p, kGhe);
    if (end == std::string::npos) return r;
    r.maxFrequency = ParseDtnNumber(b.subspan(p, end - p));

    p = After(b, end, kDash);
    if (p == std::string::npos) return r;
    end = Find(b, p, kGhe);
    if (end == std::string::npos) return r;
    r.step = ParseDtnNumber(b.subspan(p, end - p));
    p = After(b, end, kClose);
    if (p == std::string::npos) return r;

    if (!(r.step > 0.0) || !(fs > 0.0)) return r;
    const double wanted = std::ceil(fs / 2.0 / r.step);
    // The range is checked before the cast because converting a double beyond the integer's range
    // is undefined; the negated comparison also rejects NaN.
    if (!(wanted >= 1.0) || wanted > static_cast<double>(kMaxDtnPoints)) return r;
    const std::size_t count = static_cast<std::size_t>(wanted);
    // With fs = 10000, a step of 5 and an upper frequency of 3000 Hz, count is 1000 and 600 lines
    // are read; the other 400 points repeat the last value.
    const double lines = std::ceil(r.maxFrequency / r.step);
    const std::size_t toRead = lines > 0.0 ? static_cast<std::size_t>(std::min(lines, wanted)) : 0;

    r.points.reserve(count);
    float last = 0.0f;
    for (std::size_t k = 0; k < toRead; ++k) {
        const std::size_t tab = Find(b, p, '\t');
        if (tab == std::string::npos) break;
        // A value ends at a newline or at a second tab. In the latter case the text of the third
        // column is passed over when the next line's tab is sought.
        std::size_t stop = tab + 1;
        while (stop < b.size() && b[stop] != '\n' && b[stop] != '\t') ++stop;
        last = ParseDtnNumber(b.subspan(tab + 1, stop - tab - 1));
        r.points.push_back(last);
        p = std::min(stop + 1, b.size());
    }
    r.points.resize(count, last);
    r.valid = true;
    return r;
}

std::vector<float> ResampleResponse(std::span<const float> v, int n) {
    if (n <= 0) return {};
    const std::size_t count = static_cast<std::size_t>(n);
    std::vector<float> out(count, 0.0f);
    const std::size_t P = v.size();
    if (P == 0) return out;
    if (count == P) {
        std::copy(v.begin(), v.end(), out.begin());
    } else if (count < P) {
        // With P = 5 and n = 2, d is 2.5 and out[1] is the mean of v[2] and v[3]. At a whole x
        // both indices agree and the value is taken unchanged.
        const double d = static_cast<double>(P) / static_cast<double>(count);
        out[0] = v[0];
        for (std::size_t j = 1; j < count; ++j) {
            const double x = static_cast<double>(j) * d;
            const std::size_t lo = std::min(P - 1, static_cast<std::size_t>(std::floor(x)));
            const std::size_t hi = std::min(P - 1, static_cast<std::size_t>(std::ceil(x)));
            out[j] = (v[lo] + v[hi]) / 2.0f;
        }
    } else {
        // With P = 2 and n = 4, d is 0.5 and the output is v[0], the midpoint, then v[1] twice, as
        // the last point has no right neighbour to interpolate towards.
        const double d = static_cast<double>(P) / static_cast<double>(count);
        for (std::size_t j = 0; j < count; ++j) {
            const double x = static_cast<double>(j) * d;
            const std::size_t i = static_cast<std::size_t>(x);
            if (i + 1 >= P) {
                out[j] = v[P - 1];
            } else {
                const float frac = static_cast<float>(x - static_cast<double>(i));
                out[j] = v[i] + frac * (v[i + 1] - v[i]);
            }
        }
    }
    return out;
}

Result<std::vector<float>> ReadDtnResponse(const std::string& path, int n) {
    std::vector<std::uint8_t> bytes;
    std::ifstream f(path, std::ios::binary);
    if (!f) return Error(ErrorCode::NotFound, "the response file " + path + " cannot be opened");
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    f.seekg(0, std::ios::beg);
    // A failed tellg gives -1 and thus an empty buffer. After the read the buffer is cut to the
    // bytes delivered, so a short read leaves no tail of zeros for the parser.
    bytes.resize(size > 0 ? std::min(static_cast<std::size_t>(size), kMaxDtnBytes) : 0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(f.gcount()));
    DtnResponse r = ParseDtn(bytes, 10.0 * n);
    if (!r.valid)
        return Error(ErrorCode::Format,
                     "the response file " + path +
                         " has no usable response (header \"до ... Гц - ... Гц)\" and a step above 0)");
    return ResampleResponse(r.points, n);
}

}  // namespace lyr::formula
