#include "recsync/common/SensorRecord.h"

#include <cstring>

namespace lyr::recsync {

SensorRecord SensorRecordTemplate() {
    SensorRecord r;
    std::memset(&r, 0, sizeof r);
    r.size.Set(kSensorRecordSize);
    SetText(r.tag, kSensorTag);
    r.preampFlag.Set(1);
    r.marker16.Set(0x1234);
    r.marker32.Set(0x9ABC5678u);
    SetText(r.name, "NameSensor");
    SetText(r.units, "Env");
    r.sensitivity.Set(0.05f);
    r.dc.Set(0.0f);
    r.reference.Set(0.001f);
    r.amplification.Set(1.0f);
    return r;
}

bool IsValidSensorRecord(const SensorRecord& record) {
    if (record.size.Get() != kSensorRecordSize) {
        return false;
    }
    // The tag text and its zero; the padding after it is not compared.
    return std::memcmp(record.tag, kSensorTag.data(), kSensorTag.size()) == 0 && record.tag[kSensorTag.size()] == '\0';
}

}  // namespace lyr::recsync
