#pragma once
// Channels between data servers over DDS (Eclipse Cyclone DDS). An exporter publishes the
// descriptions of chosen channels (transient-local: a late joiner gets them) and their samples
// in blocks of the server's 0.1 s grid (reliable with a bounded history: a slow subscriber
// loses blocks, the exporter never waits for it). An importer subscribes to the channels whose
// names match its patterns and reports descriptions, blocks with the samples lost before them,
// and exporters that are gone.
//
// The network set-up is Cyclone DDS's own XML configuration (CYCLONEDDS_URI); nothing here
// chooses interfaces or peers. Threads: an exporter is called from one thread at a time; an
// importer delivers its events on a thread of its own, one at a time, without holding its
// locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace lyr::dds {

struct ChannelDescription {
    std::string server;   // the exporting server's name
    std::int32_t id = 0;  // the channel's stable id there
    std::string name;
    std::string units;
    double rate = 0.0;
    float minLevel = 0.0f;
    float maxLevel = 0.0f;
    std::int32_t group = 0;
};

struct SampleBlock {
    std::string server;
    std::int32_t id = 0;
    double start = 0.0;           // time of the first sample in the exporter's server seconds
    std::int64_t firstIndex = 0;  // index of the first sample in the channel's sequence
    std::vector<float> samples;
};

// Shell-style pattern (`*`, `?`, `[...]`) over a channel name.
bool MatchesAny(const std::vector<std::string>& patterns, const std::string& name);

class Exporter {
public:
    // `historyBlocks`: how many blocks per channel the middleware keeps for subscribers that
    // have not acknowledged them; older ones are dropped for them, never waited for.
    static Result<std::unique_ptr<Exporter>> Create(std::string serverName, int historyBlocks = 16);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    const std::string& serverName() const { return m_server; }
    Status Describe(ChannelDescription description);
    Status Publish(const SampleBlock& block);
    // The channel ends: its description and block instances are disposed.
    Status Retire(std::int32_t id);
    // Waits until `count` importers subscribe to the blocks; false after `timeoutMs`.
    bool WaitForSubscribers(int count, int timeoutMs) const;

private:
    Exporter() = default;
    std::string m_server;
    std::int32_t m_participant = 0;
    std::int32_t m_descriptionWriter = 0;
    std::int32_t m_blockWriter = 0;
};

class Importer {
public:
    struct Events {
        std::function<void(const ChannelDescription&)> described;
        // `lostSamples`: samples between the previous block of the channel and this one that
        // never arrived (0 for the first block seen).
        std::function<void(const SampleBlock&, std::int64_t lostSamples)> block;
        // The channel's exporter stopped or was killed (no writer alive), or retired it.
        std::function<void(const std::string& server, std::int32_t id)> gone;
    };

    // Channels whose names match one of `patterns`; channels of `ownServer` are ignored so
    // that a server never imports its own exports.
    static Result<std::unique_ptr<Importer>> Create(std::vector<std::string> patterns, std::string ownServer,
                                                    Events events);
    ~Importer();
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;

    std::int64_t lostSamples() const;
    std::int64_t blocksReceived() const;

private:
    struct Impl;
    explicit Importer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace lyr::dds
