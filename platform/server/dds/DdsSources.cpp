/*
 * Links the server's channel store to DDS in both directions. On the way out, a throttled poll
 * snapshots the store, reads each matching channel's ring and publishes it cut at 0.1 s block
 * boundaries, retiring channels that end or disappear. On the way in, the importer's callbacks
 * only append events to a queue under a mutex, and the next poll applies them to the store in
 * arrival order. OpenDds builds one source for each direction that has patterns; an import source
 * receives nothing until it is opened.
 */
#include "platform/server/dds/DdsSources.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/server/ChannelStore.h"
#include "platform/server/Ring.h"
#include "platform/server/dds/DdsBridge.h"
#include "platform/text/TextUtf.h"

namespace lyr::server::ddslink {
namespace {

using Clock = std::chrono::steady_clock;
// The exporter looks for complete blocks this often; a block is published at most this late.
constexpr auto kExportPoll = std::chrono::milliseconds(5);
// Deliveries waiting for the serving thread; beyond this the oldest blocks are dropped (and
// counted as lost), so a stalled server never grows without bound.
constexpr std::size_t kMaxQueuedBlocks = 20000;

class ExportSource final : public daemon::PushSource {
public:
    ExportSource(std::unique_ptr<dds::Exporter> exporter, std::vector<std::string> patterns)
        : m_exporter(std::move(exporter)), m_patterns(std::move(patterns)) {}

    void Poll(ChannelStore& store) override {
        const auto now = Clock::now();
        if (now < m_nextPoll) return;
        m_nextPoll = now + kExportPoll;
        // True while the channel lives, false once it has ended; an id that is gone or does not
        // match is absent. The last loop retires on both absent and false.
        std::map<int32_t, bool> present;
        for (const ChannelStore::Entry& e : store.Snapshot()) {
            if (e.kind == ChannelKind::Clock) continue;
            const std::string name = Utf16ToUtf8(e.params.name);
            if (!dds::MatchesAny(m_patterns, name)) continue;
            // Recorded before the memory check below, so a live channel whose ring is not there at
            // this poll is skipped but not retired.
            present[e.id] = !e.ended;
            if (e.ended || !e.memory || e.capacity <= 0) continue;
            auto [it, fresh] = m_channels.try_emplace(e.id);
            Exported& x = it->second;
            // New memory means a new ring: the old reader, rate and position no longer apply, so
            // they are reset and the description is sent again. In between x.rate stays fixed,
            // which keeps the block grid steady.
            if (fresh || x.memory != e.memory) {
                x.memory = e.memory;
                x.reader = RingReader(e.memory->base, e.capacity);
                x.rate = e.params.rate;
                x.next = -1;
                const Status s = m_exporter->Describe({"", e.id, name, Utf16ToUtf8(e.params.units), e.params.rate,
                                                       e.params.minLevel, e.params.maxLevel, e.params.deviceNumber});
                if (!s) Report(s.error().reason);
            }
            Publish(e.id, x);
        }
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            auto p = present.find(it->first);
            if (p == present.end() || !p->second) {
                (void)m_exporter->Retire(it->first);
                // With its entry gone, a channel that comes back under the same id counts as
                // fresh: it is described again and starts at its newest complete block.
                it = m_channels.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::string StatusLine() const override {
        char line[160];
        std::snprintf(line, sizeof line, "dds export as \"%s\": %zu channels, %lld blocks, %lld samples lapped",
                      m_exporter->serverName().c_str(), m_channels.size(), static_cast<long long>(m_blocks),
                      static_cast<long long>(m_lapped));
        return line;
    }

    void Stop() override {
        for (const auto& [id, x] : m_channels) (void)m_exporter->Retire(id);
        m_channels.clear();
    }

private:
    struct Exported {
        std::shared_ptr<RingMemory> memory;  // keeps the mapping alive while it is read
        RingReader reader;
        double rate = 0.0;
        int64_t next = -1;  // first sample of the next block to publish; -1 before the first
    };

    void Publish(int32_t id, Exported& x) {
        int64_t lo = 0, hi = 0;
        if (!x.reader.Held(lo, hi) || hi <= lo) return;
        if (x.next < 0 || x.next > hi) {
            // Start (or restart after a new run) with the newest complete block.
            const int64_t b = BlockOf(hi, x.rate);
            // Block b contains index hi, which is not held yet, so b - 1 is the newest complete
            // one. At 1000 Hz with hi = 1234, b is 12 and publishing starts at sample 1100.
            x.next = FirstIndexOfBlock(b > 0 ? b - 1 : 0, x.rate);
        }
        // The ring no longer holds what came before lo, so a block may start inside the grid: with
        // x.next = 1100 and lo = 1150, only the 50 samples up to 1200 go out.
        if (x.next < lo) x.next = lo;
        for (;;) {
            const int64_t b = BlockOf(x.next, x.rate);
            const int64_t end = FirstIndexOfBlock(b + 1, x.rate);
            if (end > hi || end <= x.next) return;
            dds::SampleBlock block;
            block.id = id;
            const auto count = static_cast<int32_t>(end - x.next);
            block.samples.resize(static_cast<std::size_t>(count));
            bool lapped = false;
            const int32_t got = x.reader.Read(x.next, count, block.samples.data(), &lapped);
            if (got > 0) {
                // A lapped copy keeps only its valid suffix: the importer sees the gap.
                block.firstIndex = end - got;
                // With count = 100 and got = 60 the good samples are the last 60 of the buffer:
                // the first 40 are erased and firstIndex is end - 60.
                block.samples.erase(block.samples.begin(), block.samples.begin() + (count - got));
                block.start = static_cast<double>(block.firstIndex) / x.rate;
                if (const Status s = m_exporter->Publish(block); !s) Report(s.error().reason);
                ++m_blocks;
            }
            m_lapped += count - std::max(got, 0);
            // Moves on even when the read or the publish failed, so a block is not retried and one
            // bad block cannot hold up the loop.
            x.next = end;
        }
    }

    // The block whose samples contain index k (the largest b with FirstIndexOfBlock(b) <= k).
    static int64_t BlockOf(int64_t k, double rate) {
        // Only an estimate, which rounding can put slightly off; the two loops settle it against
        // FirstIndexOfBlock. For k = 1250 at 1000 Hz, 12.5 is cut to 12. The rate is the divisor
        // and must be above zero.
        auto b = static_cast<int64_t>(static_cast<double>(k) * 10.0 / rate);
        while (b > 0 && FirstIndexOfBlock(b, rate) > k) --b;
        while (FirstIndexOfBlock(b + 1, rate) <= k) ++b;
        return b;
    }

    void Report(const std::string& reason) {
        if (reason == m_lastReport) return;
        m_lastReport = reason;
        std::fprintf(stderr, "lyrserver: dds export: %s\n", reason.c_str());
    }

    std::unique_ptr<dds::Exporter> m_exporter;
    std::vector<std::string> m_patterns;
    std::map<int32_t, Exported> m_channels;
    Clock::time_point m_nextPoll{};
    int64_t m_blocks = 0;
    int64_t m_lapped = 0;
    std::string m_lastReport;
};

class ImportSource final : public daemon::PushSource {
public:
    ImportSource(std::vector<std::string> patterns, std::string ownServer, std::string prefix)
        : m_patterns(std::move(patterns)), m_own(std::move(ownServer)), m_prefix(std::move(prefix)) {}

    Status Open() {
        // The handlers capture this, so the source must keep its address once open. Block and Gone
        // events carry just server and id in the description, which is the key Poll looks up.
        dds::Importer::Events e;
        e.described = [this](const dds::ChannelDescription& d) { Push({Event::Kind::Described, d, {}, 0}); };
        e.block = [this](const dds::SampleBlock& b, int64_t lost) {
            Push({Event::Kind::Block, {b.server, b.id, {}, {}, 0, 0, 0, 0}, b, lost});
        };
        e.gone = [this](const std::string& server, int32_t id) {
            Push({Event::Kind::Gone, {server, id, {}, {}, 0, 0, 0, 0}, {}, 0});
        };
        auto importer = dds::Importer::Create(m_patterns, m_own, std::move(e));
        if (!importer) return importer.error();
        m_importer = std::move(*importer);
        return {};
    }

    void Poll(ChannelStore& store) override {
        std::deque<Event> events;
        {
            std::lock_guard lk(m_mutex);
            // Taking the whole queue in one swap keeps the lock short: the store calls below run
            // without it while the importer's thread goes on queueing.
            events.swap(m_queue);
        }
        for (Event& ev : events) {
            const auto key = std::make_pair(ev.description.server, ev.description.id);
            auto it = m_channels.find(key);
            switch (ev.kind) {
                case Event::Kind::Described: {
                    if (it != m_channels.end()) {
                        // A known channel keeps the store channel and settings of its first
                        // description; a repeated one only resumes it if it had ended.
                        if (it->second.ended) {
                            store.ResumeInput(it->second.storeId);
                            it->second.ended = false;
                        }
                        break;
                    }
                    ChannelConfig c;
                    c.name = Utf8ToUtf16Lossy(ImportedName(m_prefix, ev.description.server, ev.description.name));
                    c.units = Utf8ToUtf16Lossy(ev.description.units);
                    c.rate = static_cast<float>(ev.description.rate);
                    c.minLevel = ev.description.minLevel;
                    c.maxLevel = ev.description.maxLevel;
                    c.deviceNumber = ev.description.group;
                    c.source.kind = SourceSpec::Kind::Pushed;
                    c.source.device = "dds:" + ev.description.server;
                    const int32_t id = store.AddInputChannel(c);
                    if (id < 0) {
                        std::fprintf(stderr, "lyrserver: dds import: no room for channel \"%s\" of \"%s\"\n",
                                     ev.description.name.c_str(), ev.description.server.c_str());
                        // The channel stays out of m_channels, so its blocks are skipped below
                        // until another description gives it a new try.
                        break;
                    }
                    m_channels[key] = {id, false};
                    break;
                }
                case Event::Kind::Block:
                    m_lost += ev.lost;
                    if (it == m_channels.end()) break;
                    // A block can follow Gone without a new description, so it too resumes the
                    // channel before pushing.
                    if (it->second.ended) {
                        store.ResumeInput(it->second.storeId);
                        it->second.ended = false;
                    }
                    (void)store.PushInputAt(it->second.storeId, ev.block.firstIndex, ev.block.samples.data(),
                                            static_cast<int64_t>(ev.block.samples.size()));
                    ++m_blocks;
                    break;
                case Event::Kind::Gone:
                    if (it == m_channels.end() || it->second.ended) break;
                    // The entry is kept, not erased, so an exporter that returns continues in the
                    // same store channel.
                    it->second.ended = true;
                    store.EndInput(it->second.storeId);
                    break;
            }
        }
    }

    std::string StatusLine() const override {
        std::lock_guard lk(m_mutex);
        char line[200];
        // Two separate losses are added up: m_lost is what the importer reported missing,
        // m_dropped what Push threw out of the queue. 100 of the one and 1000 of the other show as
        // 1100.
        std::snprintf(line, sizeof line, "dds import: %zu channels, %lld blocks, %lld samples lost", m_channels.size(),
                      static_cast<long long>(m_blocks), static_cast<long long>(m_lost + m_dropped));
        return line;
    }

    void Stop() override { m_importer.reset(); }

private:
    struct Event {
        enum class Kind { Described, Block, Gone } kind;
        dds::ChannelDescription description;  // server and id name the channel for every kind
        dds::SampleBlock block;
        int64_t lost = 0;
    };
    struct Imported {
        int32_t storeId = -1;
        bool ended = false;
    };

    void Push(Event ev) {
        std::lock_guard lk(m_mutex);
        if (ev.kind == Event::Kind::Block) ev.description.server = ev.block.server;
        while (m_queue.size() >= kMaxQueuedBlocks) {
            if (m_queue.front().kind == Event::Kind::Block)
                m_dropped += static_cast<int64_t>(m_queue.front().block.samples.size());
            m_queue.pop_front();
        }
        m_queue.push_back(std::move(ev));
    }

    std::vector<std::string> m_patterns;
    std::string m_own;
    std::string m_prefix;
    std::unique_ptr<dds::Importer> m_importer;
    mutable std::mutex m_mutex;
    std::deque<Event> m_queue;  // guarded by m_mutex
    int64_t m_dropped = 0;      // guarded by m_mutex
    // Serving thread only (read by StatusLine on the same thread).
    std::map<std::pair<std::string, int32_t>, Imported> m_channels;
    int64_t m_blocks = 0;
    int64_t m_lost = 0;
};

}  // namespace

std::string ImportedName(const std::string& prefix, const std::string& server, const std::string& name) {
    std::string p = prefix;
    // The search goes on behind the inserted name, so a server name that itself contains the
    // placeholder is not expanded again. Prefix "{server}:" with server "alpha" and name "U1"
    // gives "alpha:U1".
    for (std::size_t at = p.find("{server}"); at != std::string::npos; at = p.find("{server}", at + server.size()))
        p.replace(at, 8, server);
    return p + name;
}

// An empty pattern list switches its direction off; with both empty the result is an empty list,
// not an error. If the importer fails to open, an export source already built is destroyed with
// the vector.
Result<std::vector<std::unique_ptr<daemon::PushSource>>> OpenDds(const DdsOptions& options) {
    std::vector<std::unique_ptr<daemon::PushSource>> sources;
    if (!options.exportPatterns.empty()) {
        auto exporter = dds::Exporter::Create(options.serverName, options.historyBlocks);
        if (!exporter) return exporter.error();
        sources.push_back(std::make_unique<ExportSource>(std::move(*exporter), options.exportPatterns));
    }
    if (!options.importPatterns.empty()) {
        auto importer = std::make_unique<ImportSource>(options.importPatterns, options.serverName, options.prefix);
        if (Status s = importer->Open(); !s) return s.error();
        sources.push_back(std::move(importer));
    }
    return sources;
}

}  // namespace lyr::server::ddslink
