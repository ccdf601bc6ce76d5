// Test helper: exports one channel NAME with id ID from server "there", a block of 100 samples
// every 20 ms, until killed.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/server/dds/DdsBridge.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto exporter = lyr::dds::Exporter::Create("there");
    if (!exporter.ok()) return 1;
    const int id = std::atoi(argv[2]);
    (void)(*exporter)->Describe({"", id, argv[1], "V", 1000.0, 0, 1, 0});
    for (std::int64_t k = 0;; ++k) {
        lyr::dds::SampleBlock b;
        b.id = id;
        b.firstIndex = k * 100;
        b.start = static_cast<double>(k) * 0.1;
        b.samples.assign(100, static_cast<float>(k));
        (void)(*exporter)->Publish(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
