/*
 * Builds the default 188-byte sensor record and tests whether a record's bytes have that shape;
 * both take the size and tag from kSensorRecordSize and kSensorTag, so a fresh template passes the
 * test.
 */
#include "recsync/common/SensorRecord.h"

#include <cstring>

namespace lyr::recsync {

SensorRecord SensorRecordTemplate() {
    SensorRecord r;
    std::memset(&r, 0, sizeof r);
    r.size.set(kSensorRecordSize);
    SetText(r.tag, kSensorTag);
    r.preampFlag.set(1);
    r.marker16.set(0x1234);
    r.marker32.set(0x9ABC5678u);
    SetText(r.name, "NameSensor");
    SetText(r.units, "Env");
    r.sensitivity.set(0.05f);
    r.dc.set(0.0f);
    r.reference.set(0.001f);
    r.amplification.set(1.0f);
    return r;
}

bool IsValidSensorRecord(const SensorRecord& record) {
    // An erased slot, every byte 0xFF, reads as size -1 and fails here.
    if (record.size.get() != kSensorRecordSize) {
        return false;
    }
    // The tag text and its zero; the padding after it is not compared.
    return std::memcmp(record.tag, kSensorTag.data(), kSensorTag.size()) == 0 && record.tag[kSensorTag.size()] == '\0';
}

}  // namespace lyr::recsync
