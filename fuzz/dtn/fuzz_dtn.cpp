// Feeds arbitrary bytes to the ".dtn" frequency-response reader at a few sampling rates and
// resamples what it returns to a few block sizes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formula/engine/DtnFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    (void)lyr::formula::ParseDtnNumber(bytes);
    for (double fs : {1000.0, 10000.0, 50000.0}) {
        lyr::formula::DtnResponse response = lyr::formula::ParseDtn(bytes, fs);
        for (int n : {1, 100, 5000}) (void)lyr::formula::ResampleResponse(response.points, n);
    }
    return 0;
}
