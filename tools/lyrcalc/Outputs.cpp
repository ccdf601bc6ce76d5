/*
 * Writes the sample blocks of a run to disk as a CSV table, one raw float32 file per formula, or a
 * multi-channel WAV. OpenOutput picks the writer by extension and hands it back already open
 * behind the OutputFile interface; the caller then passes blocks through Block and ends with
 * Close. The CSV and float32 writers go through File and leave the results of single writes
 * unread: the C stream remembers a failure, and File::Check or File::Close turns it into an Error.
 * The WAV writer hands its blocks to SoundWriter.
 */
#include "tools/lyrcalc/Outputs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/Endian.h"
#include "platform/sound/Sound.h"

namespace lyr::lyrcalc {
namespace {

// The length is tested first because s.size() - n would wrap around for a string shorter than the
// suffix. The match is case-sensitive: "a.CSV" does not end in ".csv".
bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Reads errno as it stands at the call, so Open and Close set it to 0 before their own calls; at 0
// the message carries no reason.
Error CannotWrite(const std::string& path) {
    return Error(ErrorCode::Io, "cannot write " + path + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// A file of the C library with a large buffer; Close reports what a buffered write hid.
class File {
public:
    File() = default;
    // Lets std::vector hold Files. The source is left with a null stream, so its destructor closes
    // nothing, and the buffer keeps its heap address, so the pointer given to setvbuf stays valid.
    File(File&& other) noexcept
        : m_path(std::move(other.m_path)),
          m_buffer(std::move(other.m_buffer)),
          m_file(std::exchange(other.m_file, nullptr)) {}
    // A member-wise assignment would lose an open stream unclosed and free the buffer that stream
    // still writes to.
    File& operator=(File&&) = delete;

    Status Open(const std::string& path, const char* mode) {
        m_path = path;
        errno = 0;
        m_file = std::fopen(path.c_str(), mode);
        if (!m_file) return CannotWrite(path);
        // The buffer is given: the C library takes the size only with a buffer (without one it
        // uses the file system's block, 4 KiB, and a block of samples costs two writes).
        m_buffer = std::make_unique<char[]>(kBufferBytes);
        // Must come before the first write: setvbuf may only be called on a stream that has not
        // been used yet.
        std::setvbuf(m_file, m_buffer.get(), _IOFBF, kBufferBytes);
        return {};
    }
    std::FILE* get() const { return m_file; }
    // Sees only failures that have already reached the stream; samples still in the buffer can
    // fail later, in Close.
    Status Check() const { return m_file && std::ferror(m_file) ? Status(CannotWrite(m_path)) : Status(); }
    Status Close() {
        if (!m_file) return {};
        errno = 0;
        // ferror has to be asked before fclose, which ends the stream even when it fails. fclose
        // writes out the rest of the buffer, so a full disk may show only there. A second Close
        // finds a null stream and succeeds.
        const bool failed = std::ferror(m_file) != 0;
        const bool closeFailed = std::fclose(m_file) != 0;
        m_file = nullptr;
        if (failed || closeFailed) return CannotWrite(m_path);
        return {};
    }
    // Covers paths that skip Close; a failure here is not reported.
    ~File() {
        if (m_file) std::fclose(m_file);
    }

private:
    static constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
    std::string m_path;
    std::unique_ptr<char[]> m_buffer;  // outlives m_file: the destructor closes the file first
    std::FILE* m_file = nullptr;
};

// Little-endian float32 as the file holds it; on a little-endian host the block is the bytes.
void WriteFloat32(std::FILE* f, const float* samples, std::size_t count, std::vector<std::uint32_t>& scratch) {
    if constexpr (std::endian::native == std::endian::little) {
        std::fwrite(samples, sizeof(float), count, f);
        return;
    }
    // The caller keeps the scratch vector between blocks, so its memory is reused.
    scratch.resize(count);
    EncodeF32Le(samples, count, scratch.data());
    std::fwrite(scratch.data(), 4, count, f);
}

// The fastest formula gives the rows; sample j of a formula with n samples per block goes to
// row round(j * nMax / n). The header names each column's formula and units.
class CsvOutput final : public OutputFile {
public:
    Status Open(const std::string& path, const std::vector<OutputColumn>& columns) {
        if (Status s = m_file.Open(path, "w"); !s) return s;
        for (const auto& c : columns) m_nMax = std::max(m_nMax, c.n);
        // m_rows[s][i] is the index of the sample of formula s shown in row i, or -1 for an empty
        // cell. It is worked out once, since each block has the same layout.
        m_rows.assign(columns.size(), std::vector<int>(static_cast<std::size_t>(m_nMax), -1));
        for (std::size_t s = 0; s < columns.size(); ++s)
            for (int j = 0; j < columns[s].n; ++j) {
                // No n exceeds m_nMax, so neighbouring samples lie at least one row apart and none
                // overwrites another. With m_nMax 8 and n 3, samples 0, 1, 2 go to rows 0, 3, 5.
                const auto row =
                    std::min<long long>(std::llround(static_cast<double>(j) * m_nMax / columns[s].n), m_nMax - 1);
                m_rows[s][static_cast<std::size_t>(row)] = j;
            }
        std::string header = "time [s]";
        for (const auto& c : columns) {
            std::string cell = c.name + ": " + c.formula;
            if (!c.units.empty()) cell += " [" + c.units + "]";
            header += "," + CsvField(cell);
        }
        std::fputs((header + "\n").c_str(), m_file.get());
        return m_file.Check();
    }
    Status Block(double t, const std::vector<const float*>& blocks) override {
        std::FILE* f = m_file.get();
        for (int i = 0; i < m_nMax; ++i) {
            // A block spans 0.1 s, shared evenly by the rows: with t = 2 and m_nMax 1000, row 5 is
            // 2.000500000.
            std::fprintf(f, "%.9f", t + 0.1 * i / m_nMax);
            for (std::size_t s = 0; s < blocks.size(); ++s) {
                const int j = m_rows[s][static_cast<std::size_t>(i)];
                // Nine significant digits are enough to read back the same float32. A row without
                // a sample still gets its comma, which keeps later columns in place.
                if (j >= 0)
                    std::fprintf(f, ",%.9g", static_cast<double>(blocks[s][j]));
                else
                    std::fputc(',', f);
            }
            std::fputc('\n', f);
        }
        return m_file.Check();
    }
    Status Close() override { return m_file.Close(); }

private:
    File m_file;
    int m_nMax = 0;
    std::vector<std::vector<int>> m_rows;
};

// Each formula has its own file and block size, so formulas of different rates can be written
// together.
class F32Output final : public OutputFile {
public:
    Status Open(const std::string& path, const std::vector<OutputColumn>& columns) {
        m_files.resize(columns.size());
        for (std::size_t s = 0; s < columns.size(); ++s) {
            if (Status st = m_files[s].Open(F32PathFor(path, static_cast<int>(s)), "wb"); !st) return st;
            m_n.push_back(static_cast<std::size_t>(columns[s].n));
        }
        return {};
    }
    Status Block(double, const std::vector<const float*>& blocks) override {
        for (std::size_t s = 0; s < blocks.size(); ++s) {
            WriteFloat32(m_files[s].get(), blocks[s], m_n[s], m_scratch);
            if (Status st = m_files[s].Check(); !st) return st;
        }
        return {};
    }
    Status Close() override {
        Status first;
        // Goes on after a failure so that each file gets closed; the first error is the one
        // returned.
        for (File& f : m_files)
            if (Status s = f.Close(); !s && first) first = s;
        return first;
    }

private:
    std::vector<File> m_files;
    std::vector<std::size_t> m_n;
    std::vector<std::uint32_t> m_scratch;
};

// One channel per formula at the formula rate, labelled with the output name and units.
class WavOutput final : public OutputFile {
public:
    Status Open(const std::string& path, const std::vector<OutputColumn>& columns) {
        // Needs at least one column: the first one's n gives the rate. Ten blocks make a second,
        // so n = 4800 means 48000 Hz.
        for (const OutputColumn& c : columns)
            if (c.n != columns.front().n)
                return Error(ErrorCode::InvalidArgument,
                             path + ": a WAV file holds one rate, but " + columns.front().name + " runs at " +
                                 std::to_string(10 * columns.front().n) + " Hz and " + c.name + " at " +
                                 std::to_string(10 * c.n) + " Hz (write .csv or .f32, or run them apart)");
        lyr::sound::WriterOptions o;
        o.rate = 10.0 * columns.front().n;
        o.channels = static_cast<int>(columns.size());
        for (const OutputColumn& c : columns) {
            o.labels.push_back({c.name, c.units});
            o.title += (o.title.empty() ? "" : "; ") + c.name + ": " + c.formula;
        }
        auto writer = lyr::sound::SoundWriter::Create(path, o);
        if (!writer) return writer.error();
        m_writer.emplace(std::move(*writer));
        m_n = columns.front().n;
        return {};
    }
    Status Block(double, const std::vector<const float*>& blocks) override {
        return m_writer->WritePlanar(blocks.data(), m_n);
    }
    Status Close() override { return m_writer ? m_writer->Close() : Status(); }

private:
    std::optional<lyr::sound::SoundWriter> m_writer;
    int m_n = 0;
};

}  // namespace

// For example, max(x, 2) comes out as "max(x, 2)" with the quotes, so its comma does not split the
// column.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Cuts four characters without looking at them, so the path must already end in ".f32": "out.f32"
// with slot 0 gives "out1.f32".
std::string F32PathFor(const std::string& path, int slot) {
    return path.substr(0, path.size() - 4) + std::to_string(slot + 1) + ".f32";
}

bool IsOutputName(const std::string& path) {
    return EndsWith(path, ".csv") || EndsWith(path, ".f32") || EndsWith(path, ".wav");
}

// Open is not part of OutputFile, so each branch opens the concrete type before converting the
// pointer. On an error the writer is destroyed here, which closes the files it had opened. The
// extensions must agree with IsOutputName.
Result<std::unique_ptr<OutputFile>> OpenOutput(const std::string& path, const std::vector<OutputColumn>& columns) {
    if (EndsWith(path, ".csv")) {
        auto out = std::make_unique<CsvOutput>();
        if (Status s = out->Open(path, columns); !s) return s.error();
        return std::unique_ptr<OutputFile>(std::move(out));
    }
    if (EndsWith(path, ".f32")) {
        auto out = std::make_unique<F32Output>();
        if (Status s = out->Open(path, columns); !s) return s.error();
        return std::unique_ptr<OutputFile>(std::move(out));
    }
    if (EndsWith(path, ".wav")) {
        auto out = std::make_unique<WavOutput>();
        if (Status s = out->Open(path, columns); !s) return s.error();
        return std::unique_ptr<OutputFile>(std::move(out));
    }
    return Error(ErrorCode::InvalidArgument, path + ": the output file must end in .csv, .f32 or .wav");
}

}  // namespace lyr::lyrcalc
