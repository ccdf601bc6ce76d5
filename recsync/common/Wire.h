#pragma once
// Little-endian fields of the recorder records, from the project's one codec
// (platform/base/Endian.h): each holds its bytes in wire order, so a record made of them has
// alignment 1, no padding, and the same layout on every host.

#include <cstdint>

#include "platform/base/Endian.h"

namespace lyr::recsync {

using LeU16 = Le<uint16_t>;
using LeI16 = Le<int16_t>;
using LeU32 = Le<uint32_t>;
using LeI32 = Le<int32_t>;
using LeF32 = Le<float>;

}  // namespace lyr::recsync
