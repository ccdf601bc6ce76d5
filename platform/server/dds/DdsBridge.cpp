/*
 * Carries sample channels between servers over DDS on two topics, one for channel descriptions and
 * one for sample blocks. The exporting side writes both under its own server name and disposes a
 * channel on both topics to end it. The importing side runs one thread that waits on both readers,
 * accepts channels whose described name matches a pattern, and then hands on blocks of accepted
 * channels. It finds gaps and repeats by comparing a block's first sample index with the end of
 * the block delivered before it. The event callbacks run on that thread, which is why the
 * per-channel state has no lock.
 */
#include "platform/server/dds/DdsBridge.h"

#include <dds/dds.h>
#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "LyrChannels.h"

namespace lyr::dds {
namespace {

constexpr const char* kDescriptionTopic = "lyr_channel_description";
constexpr const char* kBlockTopic = "lyr_sample_block";
// A killed exporter's channels end this long after its last sign of life.
constexpr dds_duration_t kLease = DDS_MSECS(1000);
constexpr int kTakeBatch = 64;

Error DdsError(const char* what, dds_return_t rc) {
    return Error(ErrorCode::Io, std::string(what) + ": " + dds_strretcode(rc));
}

// QoS of both topics' writers and readers: reliable, liveliness with the lease above.
dds_qos_t* DescriptionQos() {
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    // Transient local with a history of 1 hands an importer that joins late the latest description
    // of each live channel, so the exporter need not repeat them.
    dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, kLease);
    return q;
}

// Writer and readers both take their settings from here, which keeps them compatible and able to
// match. The caller frees the result with dds_delete_qos.
dds_qos_t* BlockQos(int depth) {
    dds_qos_t* q = dds_create_qos();
    // A writer that would have to wait for a slow reader's acknowledgements gives up at once:
    // that reader loses the oldest blocks instead.
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, 0);
    // Blocks are not kept for late joiners: a new reader starts in mid-stream, with whatever is
    // published after it matched.
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    // The depth counts blocks per instance, that is per channel, so a busy channel does not push
    // out the blocks of another.
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth);
    dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, kLease);
    return q;
}

// Plain handles without a destructor: whoever receives them must delete the participant, which
// deletes the topics, readers, writers and conditions created under it.
struct Entities {
    dds_entity_t participant = 0;
    dds_entity_t descriptionTopic = 0;
    dds_entity_t blockTopic = 0;
};

Result<Entities> CreateParticipant() {
    Entities e;
    e.participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    if (e.participant < 0) return DdsError("cannot create the DDS participant", e.participant);
    e.descriptionTopic =
        dds_create_topic(e.participant, &lyr_dds_ChannelDescription_desc, kDescriptionTopic, nullptr, nullptr);
    e.blockTopic = dds_create_topic(e.participant, &lyr_dds_SampleBlock_desc, kBlockTopic, nullptr, nullptr);
    // DDS calls that create an entity return a negative code on failure. The participant is
    // deleted here because the caller gets only the error and no handle to clean up with.
    if (e.descriptionTopic < 0 || e.blockTopic < 0) {
        const dds_return_t rc = e.descriptionTopic < 0 ? e.descriptionTopic : e.blockTopic;
        dds_delete(e.participant);
        return DdsError("cannot create the DDS topics", rc);
    }
    return e;
}

}  // namespace

// With flags 0, fnmatch is case-sensitive and lets * match slashes too, so "rack*" matches
// "rack/1/temp". An empty pattern list matches nothing.
bool MatchesAny(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& p : patterns)
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

// ---- Exporter ----

Result<std::unique_ptr<Exporter>> Exporter::Create(std::string serverName, int historyBlocks) {
    if (serverName.empty()) return Error(ErrorCode::InvalidArgument, "the exporting server needs a name");
    if (historyBlocks < 1) return Error(ErrorCode::InvalidArgument, "the block history must hold at least 1 block");
    auto entities = CreateParticipant();
    if (!entities) return entities.error();
    std::unique_ptr<Exporter> x(new Exporter());
    x->m_server = std::move(serverName);
    // Stored before the writers are created, so that the early return below cleans up through the
    // destructor.
    x->m_participant = entities->participant;
    dds_qos_t* dq = DescriptionQos();
    x->m_descriptionWriter = dds_create_writer(x->m_participant, entities->descriptionTopic, dq, nullptr);
    dds_delete_qos(dq);
    dds_qos_t* bq = BlockQos(historyBlocks);
    x->m_blockWriter = dds_create_writer(x->m_participant, entities->blockTopic, bq, nullptr);
    dds_delete_qos(bq);
    if (x->m_descriptionWriter < 0 || x->m_blockWriter < 0)
        return DdsError("cannot create the DDS writers",
                        x->m_descriptionWriter < 0 ? x->m_descriptionWriter : x->m_blockWriter);
    return x;
}

Exporter::~Exporter() {
    // Deleting the participant unregisters every instance: importers see no writer alive.
    if (m_participant > 0) dds_delete(m_participant);
}

// Takes the description by value because the message needs mutable char pointers and the server
// field is overwritten with this exporter's name. The pointers only have to last until dds_write
// returns.
Status Exporter::Describe(ChannelDescription d) {
    d.server = m_server;
    lyr_dds_ChannelDescription msg{};
    msg.server = d.server.data();
    msg.id = d.id;
    msg.name = d.name.data();
    msg.units = d.units.data();
    msg.rate = d.rate;
    msg.minLevel = d.minLevel;
    msg.maxLevel = d.maxLevel;
    msg.group = d.group;
    const dds_return_t rc = dds_write(m_descriptionWriter, &msg);
    if (rc < 0) return DdsError("cannot publish a channel description", rc);
    return {};
}

Status Exporter::Publish(const SampleBlock& block) {
    lyr_dds_SampleBlock msg{};
    msg.server = const_cast<char*>(m_server.c_str());
    msg.id = block.id;
    msg.start = block.start;
    msg.firstIndex = block.firstIndex;
    msg.samples._buffer = const_cast<float*>(block.samples.data());
    msg.samples._length = msg.samples._maximum = static_cast<std::uint32_t>(block.samples.size());
    // The sequence borrows the caller's sample buffer; false marks it as not owned by the message,
    // so the DDS library will not free it.
    msg.samples._release = false;
    const dds_return_t rc = dds_write(m_blockWriter, &msg);
    // A timeout means a reader is behind by more than the middleware buffers: that reader
    // loses the block (and sees the gap), the exporter goes on.
    if (rc < 0 && rc != DDS_RETCODE_TIMEOUT) return DdsError("cannot publish a sample block", rc);
    return {};
}

// Only server and id identify the instance to dispose; name and units are set so that no string
// pointer is null. Both topics are disposed even if the first call fails, and the first error is
// the one returned.
Status Exporter::Retire(std::int32_t id) {
    lyr_dds_ChannelDescription d{};
    d.server = const_cast<char*>(m_server.c_str());
    d.id = id;
    d.name = d.units = const_cast<char*>("");
    lyr_dds_SampleBlock b{};
    b.server = d.server;
    b.id = id;
    const dds_return_t r1 = dds_dispose(m_descriptionWriter, &d);
    const dds_return_t r2 = dds_dispose(m_blockWriter, &b);
    if (r1 < 0 || r2 < 0) return DdsError("cannot retire a channel", r1 < 0 ? r1 : r2);
    return {};
}

// Polls the block writer about every 10 ms and checks before it looks at the time, so a timeout of
// 0 still checks once. With 25 ms it checks at 0, 10, 20 and 30, then gives up.
bool Exporter::WaitForSubscribers(int count, int timeoutMs) const {
    for (int waited = 0;; waited += 10) {
        dds_publication_matched_status_t st{};
        if (dds_get_publication_matched_status(m_blockWriter, &st) == 0 && static_cast<int>(st.current_count) >= count)
            return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- Importer ----

struct Importer::Impl {
    std::vector<std::string> patterns;
    std::string ownServer;
    Events events;
    dds_entity_t participant = 0;
    dds_entity_t descriptionReader = 0;
    dds_entity_t blockReader = 0;
    dds_entity_t waitset = 0;
    dds_entity_t stopCondition = 0;
    std::thread thread;
    // Written by the delivery thread and read from other threads through the accessors, hence
    // atomic. This one counts samples, the next one blocks.
    std::atomic<std::int64_t> lost{0};
    std::atomic<std::int64_t> blocks{0};
    // Touched by the delivery thread only.
    // Per channel: one past the last sample delivered, and whether the channel ended since (a
    // block before that index then starts the channel anew instead of repeating one).
    struct Position {
        std::int64_t next = 0;
        bool ended = false;
    };
    std::map<std::pair<std::string, std::int32_t>, Position> position;
    // Channels described with a matching name: true while alive, false once reported gone (a
    // block that arrives later makes it alive again, as after this process was stalled).
    std::map<std::pair<std::string, std::int32_t>, bool> accepted;

    // True for a channel reported gone as well, which is what lets a later block revive it.
    bool Wanted(const std::string& server, std::int32_t id) const { return accepted.count({server, id}) != 0; }

    // The end of a channel can arrive on both topics. The first report flips the flag and raises
    // the event; the second finds it false and does nothing, unless a block revived the channel in
    // between. Channels that never matched are ignored.
    void Gone(const std::string& server, std::int32_t id) {
        const auto key = std::make_pair(server, id);
        auto it = accepted.find(key);
        if (it == accepted.end() || !it->second) return;
        it->second = false;
        if (auto p = position.find(key); p != position.end()) p->second.ended = true;
        if (events.gone) events.gone(server, id);
    }

    void TakeDescriptions() {
        // Null pointers make dds_take lend its own memory. It is valid only until dds_return_loan,
        // so strings and samples are copied out before the events see them.
        void* samples[kTakeBatch] = {nullptr};
        dds_sample_info_t infos[kTakeBatch];
        for (;;) {
            const dds_return_t n = dds_take(descriptionReader, samples, infos, kTakeBatch, kTakeBatch);
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                const auto* m = static_cast<const lyr_dds_ChannelDescription*>(samples[i]);
                const std::string server = m->server ? m->server : "";
                // Skipping our own descriptions also keeps out our own blocks, since TakeBlocks
                // drops channels that were never accepted.
                if (server == ownServer) continue;
                // An entry without valid data reports a change of state and carries only the key
                // fields, so nothing but server and id may be read from it.
                if (!infos[i].valid_data) {
                    if (infos[i].instance_state != DDS_IST_ALIVE) Gone(server, m->id);
                    continue;
                }
                ChannelDescription d{
                    server,      m->id,   m->name ? m->name : "", m->units ? m->units : "", m->rate, m->minLevel,
                    m->maxLevel, m->group};
                if (!MatchesAny(patterns, d.name)) continue;
                accepted[{server, d.id}] = true;
                if (events.described) events.described(d);
            }
            dds_return_loan(descriptionReader, samples, n);
        }
    }

    void TakeBlocks() {
        void* samples[kTakeBatch] = {nullptr};
        dds_sample_info_t infos[kTakeBatch];
        for (;;) {
            const dds_return_t n = dds_take(blockReader, samples, infos, kTakeBatch, kTakeBatch);
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                const auto* m = static_cast<const lyr_dds_SampleBlock*>(samples[i]);
                const std::string server = m->server ? m->server : "";
                if (!infos[i].valid_data) {
                    if (infos[i].instance_state != DDS_IST_ALIVE) Gone(server, m->id);
                    continue;
                }
                if (!Wanted(server, m->id)) continue;
                SampleBlock b;
                b.server = server;
                b.id = m->id;
                b.start = m->start;
                b.firstIndex = m->firstIndex;
                b.samples.assign(m->samples._buffer, m->samples._buffer + m->samples._length);
                const auto key = std::make_pair(server, m->id);
                // Stays 0 for the first block of a channel, so joining in mid-stream does not
                // count as loss.
                std::int64_t gap = 0;
                auto p = position.find(key);
                if (p != position.end()) {
                    // Say 1000 samples were delivered, so next is 1000. A block starting at 1256
                    // gives a gap of 256; one starting at 0 is dropped as a repeat, unless the
                    // channel ended in between, as when its exporter restarted: then it is
                    // delivered with gap 0 and counting goes on from its end.
                    if (b.firstIndex < p->second.next) {
                        if (!p->second.ended) continue;  // a repeat of what was delivered
                    } else {
                        gap = b.firstIndex - p->second.next;
                    }
                }
                position[key] = {b.firstIndex + static_cast<std::int64_t>(b.samples.size()), false};
                // Marks a channel that was reported gone as alive again, so that its next end is
                // reported too.
                accepted[key] = true;
                lost += gap;
                ++blocks;
                if (events.block) events.block(b, gap);
            }
            dds_return_loan(blockReader, samples, n);
        }
    }

    void Run() {
        for (;;) {
            // Three conditions are attached to the waitset, so four slots hold all that can
            // trigger at once. Attaching more means enlarging this array.
            dds_attach_t triggered[4];
            const dds_return_t n = dds_waitset_wait(waitset, triggered, 4, DDS_MSECS(200));
            bool stop = false;
            for (int i = 0; i < n; ++i)
                if (triggered[i] == static_cast<dds_attach_t>(stopCondition)) stop = true;
            if (stop) return;
            // Descriptions go first, because a block whose channel is not yet accepted is dropped
            // for good.
            TakeDescriptions();
            TakeBlocks();
        }
    }
};

Importer::Importer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<Importer>> Importer::Create(std::vector<std::string> patterns, std::string ownServer,
                                                   Events events) {
    if (patterns.empty()) return Error(ErrorCode::InvalidArgument, "no channel pattern to import");
    auto entities = CreateParticipant();
    if (!entities) return entities.error();
    auto impl = std::make_unique<Impl>();
    impl->patterns = std::move(patterns);
    impl->ownServer = std::move(ownServer);
    impl->events = std::move(events);
    impl->participant = entities->participant;
    dds_qos_t* dq = DescriptionQos();
    impl->descriptionReader = dds_create_reader(impl->participant, entities->descriptionTopic, dq, nullptr);
    dds_delete_qos(dq);
    // The reader keeps more blocks than the writer so that a burst is not lost here.
    dds_qos_t* bq = BlockQos(256);
    impl->blockReader = dds_create_reader(impl->participant, entities->blockTopic, bq, nullptr);
    dds_delete_qos(bq);
    impl->waitset = dds_create_waitset(impl->participant);
    impl->stopCondition = dds_create_guardcondition(impl->participant);
    // The conditions trigger on samples in any state, so ends of channels wake the thread as well
    // as data. They stay triggered until the reader has been emptied, which the take loops do.
    const dds_entity_t dcond = dds_create_readcondition(impl->descriptionReader, DDS_ANY_STATE);
    const dds_entity_t bcond = dds_create_readcondition(impl->blockReader, DDS_ANY_STATE);
    // Impl has no destructor that deletes the participant, so it is done by hand here.
    if (impl->descriptionReader < 0 || impl->blockReader < 0 || impl->waitset < 0 || dcond < 0 || bcond < 0) {
        dds_delete(impl->participant);
        return Error(ErrorCode::Io, "cannot create the DDS readers");
    }
    dds_waitset_attach(impl->waitset, dcond, dcond);
    dds_waitset_attach(impl->waitset, bcond, bcond);
    // The last argument is the value the wait hands back; Run compares it with stopCondition to
    // recognise a stop.
    dds_waitset_attach(impl->waitset, impl->stopCondition, impl->stopCondition);
    // The Impl lives on the heap, so this pointer stays valid when its ownership moves into the
    // Importer. The thread starts last, once all it uses is set.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->Run(); });
    return std::unique_ptr<Importer>(new Importer(std::move(impl)));
}

// The order matters: the thread must have finished before the entities it uses are deleted. After
// the join no more events come. Because of the join, an Importer must not be destroyed from inside
// one of its own callbacks.
Importer::~Importer() {
    dds_set_guardcondition(m_impl->stopCondition, true);
    m_impl->thread.join();
    dds_delete(m_impl->participant);
}

// A loss is counted when the next block of the channel arrives, so samples missing at the very end
// of a channel do not show up here.
std::int64_t Importer::lostSamples() const { return m_impl->lost.load(); }
std::int64_t Importer::blocksReceived() const { return m_impl->blocks.load(); }

}  // namespace lyr::dds
