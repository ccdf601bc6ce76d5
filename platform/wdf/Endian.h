#pragma once
// The driver layer's names for the project's little-endian codec (platform/base/Endian.h).
#include <cstdint>

#include "platform/base/Endian.h"

namespace lyr::wdf {

using lyr::Le;
using lyr::LoadLe;
using lyr::StoreLe;

using le16 = Le<std::uint16_t>;
using le32 = Le<std::uint32_t>;
using le64 = Le<std::uint64_t>;
using lei16 = Le<std::int16_t>;
using lei32 = Le<std::int32_t>;
using lef64 = Le<double>;

}  // namespace lyr::wdf
