// The ring reader against a simulated driver that writes a transfer behind every head it
// publishes and may lap the reader between its look at the head and its copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/usbdaqctl/RingReader.h"

namespace lyr::usbdaqctl {
namespace {

std::uint16_t Value(std::uint64_t i) { return static_cast<std::uint16_t>(i * 7 + 3); }

// Writes samples by their index; the transfer after the published head is always written
// already, as a driver filling its next transfer would.
struct Writer {
    std::vector<std::uint16_t> ring;
    std::uint32_t S, T;
    std::uint64_t written = 0;
    Writer(std::uint32_t R, std::uint32_t s, std::uint32_t t) : ring(R), S(s), T(t) { Write(0, T); }
    void Write(std::uint64_t from, std::uint64_t n) {
        for (std::uint64_t i = from; i < from + n; ++i) ring[i % ring.size()] = Value(i);
    }
    RingHead Publish(std::uint64_t packets) {
        Write(written, packets * S + T);
        written += packets * S;
        return {static_cast<std::uint32_t>(written % ring.size()), written / S};
    }
};

TEST(RingReader, NeverDeliversASampleTheWriterOverwrote) {
    struct Case {
        const char* what;
        std::uint32_t R, S, P;
        std::uint64_t before, during;  // packets published before each step and during its copy
        bool loses;
    } cases[] = {
        {"a reader that keeps up, across many wraps", 1000, 10, 4, 3, 0, false},
        {"a ring that is not a multiple of the packet", 997, 10, 4, 7, 2, false},
        {"the writer laps the copy", 1000, 10, 4, 50, 80, true},
        {"more than a ring between two looks", 1000, 10, 4, 150, 0, true},
        {"one packet per transfer, heads at the wrap", 640, 160, 1, 1, 1, false},
    };
    for (const Case& c : cases) {
        Writer w(c.R, c.S, c.S * c.P);
        RingReader reader(w.ring.data(), c.R, c.S, c.S * c.P);
        std::vector<std::uint16_t> out;
        for (int step = 0; step < 40; ++step) {
            // The reader reads the head, then the writer goes on before the copy is made: the
            // copy sees what the writer wrote since, and only the second look tells.
            const RingHead now = w.Publish(c.before);
            const RingHead later = w.Publish(c.during);
            reader.Step(
                now, [&] { return std::optional<RingHead>(later); }, &out);
        }
        // One entry per sample up to the last head the reader took.
        EXPECT_EQ(reader.Delivered() + reader.Lost(), out.size()) << c.what;
        std::uint64_t wrong = 0, zeros = 0;
        for (std::uint64_t i = 0; i < out.size(); ++i) {
            if (out[i] == Value(i)) continue;
            ++wrong;
            zeros += out[i] == 0;
        }
        EXPECT_EQ(wrong, zeros) << c.what << ": a sample other than a lost one is wrong";
        EXPECT_LE(wrong, reader.Lost()) << c.what;
        EXPECT_EQ(reader.Lost() > 0, c.loses) << c.what << ": lost " << reader.Lost();
        EXPECT_EQ(reader.Resyncs(), 0u) << c.what;
    }
}

TEST(RingReader, ARestartedNumberingIsTakenUpWithoutCopying) {
    Writer w(1000, 10, 40);
    RingReader reader(w.ring.data(), 1000, 10, 40);
    std::vector<std::uint16_t> out;
    reader.Step(w.Publish(5), nullptr, &out);
    EXPECT_EQ(out.size(), 50u);
    reader.Step({7, 3}, nullptr, &out);   // position not the place of packet 3
    reader.Step({10, 1}, nullptr, &out);  // packet 1 again, behind what was read
    EXPECT_EQ(out.size(), 50u);
    EXPECT_EQ(reader.Resyncs(), 2u);
}

}  // namespace
}  // namespace lyr::usbdaqctl
