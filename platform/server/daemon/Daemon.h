#pragma once
// The lyrserver daemon: a channel store with its histories in shared memory, served to client
// processes over a Unix-domain control socket (docs/lyrserver.md). One thread serves
// everything: connections, messages, production of the generators and files at every block,
// the acquisition sources and the recording; clients read samples from the shared rings
// without asking it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "platform/server/ChannelStore.h"

namespace lyr::server::daemon {

// A source that pushes samples into the store (acquisition). Poll runs on the serving thread.
class PushSource {
public:
    virtual ~PushSource() = default;
    virtual void Poll(ChannelStore& store) = 0;
    // One line per module for `lyrserver status`.
    virtual std::string StatusLine() const = 0;
    virtual void Stop() = 0;
};

struct DaemonOptions {
    std::string socketPath;  // empty: shm::DefaultSocketPath()
    std::vector<ChannelConfig> channels;
    double bufferSeconds = 10.0;
    double speed = 1.0;                       // file replay speed: a file's channel runs at its rate times this
    bool loop = true;                         // files loop, or end after their last sample
    std::string recordDir;                    // empty: no recording
    std::vector<std::string> recordChannels;  // names; empty: every channel but the clock
    std::string usbdaqRunDir;                 // driver hosts' run folder; empty: theirs by default
    double tickSeconds = 0.0005;              // how often acquisition and recording are served
    // Federation over DDS (built with Cyclone DDS; docs/lyrserver.md).
    std::string serverName;               // this server's name on the bus; empty: the host name
    std::vector<std::string> ddsExport;   // channel name patterns to publish
    std::vector<std::string> ddsImport;   // channel name patterns of other servers to offer
    std::string ddsPrefix = "{server}:";  // imported names: the prefix, "{server}" replaced, then the name
};

class Daemon {
public:
    // Binds the socket (refusing when another live server holds it), makes the store and
    // opens the acquisition sources and recordings.
    static Result<std::unique_ptr<Daemon>> Start(DaemonOptions options);
    ~Daemon();

    // Serves until Stop() (any thread, async-signal-safe) or a fatal error.
    Status Run();
    void Stop();

    const std::string& SocketPath() const;
    // The text of `lyrserver status`: channels (rate, units, level, lag, lost samples), clients.
    std::string StatusText();

    struct Impl;

private:
    explicit Daemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace lyr::server::daemon
