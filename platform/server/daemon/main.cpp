// lyrserver: the suite's shared data server (docs/lyrserver.md).
//   lyrserver [options]                       serve until SIGTERM or SIGINT
//   lyrserver status [--socket PATH]          what a running server holds
//   lyrserver tap CHANNEL SECONDS FILE        samples of one channel to a sound file

#include <signal.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/cli/Cli.h"
#include "platform/server/SimServer.h"
#include "platform/server/daemon/Daemon.h"
#include "platform/server/shm/ShmIo.h"
#include "platform/server/shm/ShmServer.h"
#include "platform/sound/Sound.h"
#include "platform/text/TextUtf.h"

namespace {

using namespace lyr;
using server::daemon::Daemon;
using server::daemon::DaemonOptions;

constexpr const char* kProgram = "lyrserver";

void Usage() {
    std::printf(
        "usage: lyrserver [--config FILE | -c CHANNELS] [--socket PATH] [--buffer SECONDS]\n"
        "                 [--speed X] [--once] [--record DIR [CHANNEL]...] [--usbdaq-run-dir DIR]\n"
        "                 [--name NAME] [--dds-export PATTERN...] [--dds-import PATTERN...]\n"
        "                 [--dds-prefix PREFIX]\n"
        "       lyrserver status [--socket PATH]\n"
        "       lyrserver tap CHANNEL SECONDS FILE [--socket PATH]\n"
        "\n"
        "Serves the channels of the configuration (docs/lyrserver.md; the built-in set without one)\n"
        "to the suite's programs, which connect with the server choice \"lyrserver\" (or\n"
        "\"lyrserver:PATH\" for another socket). Sources: sine, square, triangle, const, ramp, noise,\n"
        "file(PATH[,COLUMN]) and usbdaq(DEVICE[,CHANNEL]) for modules of the usbdaq driver hosts.\n"
        "\n"
        "  --config FILE       channel configuration file\n"
        "  -c CHANNELS         configuration text on the command line (';' separates channels)\n"
        "  --socket PATH       control socket (default: %s)\n"
        "  --buffer SECONDS    history per channel, 1 to 3600 (default 10)\n"
        "  --speed X           file sources play X times as fast (their rate times X), 0.001 to 1000\n"
        "  --once              file sources end after their last sample instead of looping\n"
        "  --record DIR [CH]   record the named channels (all but the clock when none is named) to\n"
        "                      float32 WAV files in DIR, with their rate, name and units\n"
        "  --usbdaq-run-dir D  run folder of the driver hosts (default: theirs)\n"
        "  --name NAME         this server's name among federated servers (default: the host name)\n"
        "  --dds-export P...   publish the channels whose names match the shell patterns over DDS\n"
        "  --dds-import P...   offer other servers' channels matching the patterns as inputs, named\n"
        "                      PREFIX + name; the network is Cyclone DDS's CYCLONEDDS_URI configuration\n"
        "  --dds-prefix PREFIX imported names' prefix, \"{server}\" the exporter's name (default \"{server}:\")\n"
        "  status              channels with rate, units, level, lag and lost samples, and clients\n"
        "  tap CH S FILE       the next S seconds of channel CH (name or index) to FILE (WAV)\n",
        server::shm::DefaultSocketPath().c_str());
}

Daemon* g_daemon = nullptr;

void OnSignal(int) {
    if (g_daemon) g_daemon->Stop();
}

int ShowStatus(const std::string& socket) {
    server::shm::ShmServer client(socket);
    if (client.Connect() != 0) {
        std::fprintf(stderr, "lyrserver: no server at '%s'\n",
                     (socket.empty() ? server::shm::DefaultSocketPath() : socket).c_str());
        return cli::kExitFailure;
    }
    const std::string text = client.StatusText();
    if (text.empty()) {
        std::fprintf(stderr, "lyrserver: the server gave no status\n");
        return cli::kExitFailure;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return cli::kExitOk;
}

int Tap(const std::string& socket, const std::string& channel, double seconds, const std::string& file) {
    server::shm::ShmServer client(socket);
    if (client.Connect() != 0) {
        std::fprintf(stderr, "lyrserver: no server at '%s'\n",
                     (socket.empty() ? server::shm::DefaultSocketPath() : socket).c_str());
        return cli::kExitFailure;
    }
    int32_t index = -1;
    const int32_t count = client.GetChannelCount();
    for (int32_t i = 0; i < count; ++i)
        if (Utf16ToUtf8(client.GetChannelName(i)) == channel) index = i;
    if (index < 0) {
        auto n = cli::ParseInteger(channel, 0, count - 1);
        if (!n) {
            std::fprintf(stderr, "lyrserver: no channel '%s' (%d channels)\n", cli::Escape(channel).c_str(), count);
            return cli::kExitFailure;
        }
        index = static_cast<int32_t>(*n);
    }
    const float rate = client.GetChannelRate(index);
    sound::WriterOptions o;
    o.rate = std::max(1.0, std::round(static_cast<double>(rate)));
    o.labels = {{Utf16ToUtf8(client.GetChannelName(index)), Utf16ToUtf8(client.GetChannelUnits(index))}};
    auto w = sound::SoundWriter::Create(file, o);
    if (!w) {
        std::fprintf(stderr, "lyrserver: %s\n", w.error().reason.c_str());
        return cli::kExitFailure;
    }
    int32_t id = 0;
    (void)client.GetChannelId(index, &id);
    // From the newest block on, as the samples arrive.
    const double start = std::max(0.0, client.GetChannelTime(index));
    const auto total = static_cast<int64_t>(std::llround(seconds * rate));
    auto next = static_cast<int64_t>(std::llround(start * rate));
    int64_t done = 0, lost = 0;
    std::vector<float> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5.0);
    while (done < total && std::chrono::steady_clock::now() < deadline) {
        int32_t cur = 0;
        if (client.GetChannelId(index, &cur) != 0 || cur != id) {
            std::fprintf(stderr, "lyrserver: channel '%s' went away\n", cli::Escape(channel).c_str());
            break;
        }
        const auto want = static_cast<int32_t>(std::min<int64_t>(total - done, static_cast<int64_t>(buf.size())));
        const double at = static_cast<double>(next) / rate;
        const int32_t got = client.ReadChannelBlock(index, 0, at, want, buf.data());
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // A prefix is the usual short read; a suffix means the start left the server's buffer.
        float probe = 0.0f;
        const int32_t skip = got < want && client.ReadChannelBlock(index, 0, at, 1, &probe) == 0 ? want - got : 0;
        lost += skip;
        if (lyr::Status s = w->Write(buf.data() + skip, got); !s) {
            std::fprintf(stderr, "lyrserver: %s\n", s.error().reason.c_str());
            return cli::kExitFailure;
        }
        next += skip + got;
        done += skip + got;
    }
    if (lyr::Status s = w->Close(); !s) {
        std::fprintf(stderr, "lyrserver: %s\n", s.error().reason.c_str());
        return cli::kExitFailure;
    }
    std::printf("tap: %lld samples of '%s' at %g Hz to %s%s\n", static_cast<long long>(done - lost),
                Utf16ToUtf8(client.GetChannelName(index)).c_str(), rate, file.c_str(),
                lost ? (", " + std::to_string(lost) + " samples lost").c_str() : "");
    return done >= total && lost == 0 ? cli::kExitOk : cli::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (cli::IsHelp(a)) {
            Usage();
            return cli::kExitOk;
        }
        if (cli::IsVersion(a)) {
            cli::PrintVersion(kProgram);
            return cli::kExitOk;
        }
    }
    DaemonOptions options;
    std::string config, inlineConfig;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= args.size()) return nullptr;
            (void)what;
            return &args[++i];
        };
        if (a == "--config" || a == "-c" || a == "--socket" || a == "--buffer" || a == "--speed" ||
            a == "--usbdaq-run-dir") {
            const std::string* v = value(a.c_str());
            if (!v) return cli::UsageError(kProgram, a + " needs a value");
            if (a == "--config") config = *v;
            if (a == "-c") inlineConfig = *v;
            if (a == "--socket") options.socketPath = *v;
            if (a == "--usbdaq-run-dir") options.usbdaqRunDir = *v;
            if (a == "--buffer" || a == "--speed") {
                auto n = a == "--buffer" ? cli::ParseReal(*v, 1.0, 3600.0) : cli::ParseReal(*v, 0.001, 1000.0);
                if (!n) return cli::UsageError(kProgram, a + " " + cli::Escape(*v), n.error());
                (a == "--buffer" ? options.bufferSeconds : options.speed) = *n;
            }
        } else if (a == "--name" || a == "--dds-prefix") {
            const std::string* v = value(a.c_str());
            if (!v) return cli::UsageError(kProgram, a + " needs a value");
            (a == "--name" ? options.serverName : options.ddsPrefix) = *v;
        } else if (a == "--dds-export" || a == "--dds-import") {
            auto& list = a == "--dds-export" ? options.ddsExport : options.ddsImport;
            const size_t before = list.size();
            while (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) list.push_back(args[++i]);
            if (list.size() == before) return cli::UsageError(kProgram, a + " needs at least one channel pattern");
        } else if (a == "--once") {
            options.loop = false;
        } else if (a == "--record") {
            const std::string* v = value("--record");
            if (!v) return cli::UsageError(kProgram, "--record needs a folder");
            options.recordDir = *v;
            while (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) options.recordChannels.push_back(args[++i]);
        } else if (!a.empty() && a[0] == '-') {
            return cli::UsageError(kProgram, "unknown option " + cli::Escape(a));
        } else {
            positional.push_back(a);
        }
    }
    if (!positional.empty()) {
        const std::string& cmd = positional[0];
        if (cmd == "status" && positional.size() == 1) return ShowStatus(options.socketPath);
        if (cmd == "tap" && positional.size() == 4) {
            auto seconds = cli::ParseReal(positional[2], 1e-3, 86400.0);
            if (!seconds) return cli::UsageError(kProgram, "SECONDS " + cli::Escape(positional[2]), seconds.error());
            return Tap(options.socketPath, positional[1], *seconds, positional[3]);
        }
        return cli::UsageError(kProgram, "unexpected " + cli::Escape(cmd));
    }
    if (!config.empty() && !inlineConfig.empty()) return cli::UsageError(kProgram, "give --config or -c, not both");
    std::string error;
    std::optional<std::vector<server::ChannelConfig>> channels;
    if (!config.empty())
        channels = server::SimServer::ParseConfigFile(config, &error);
    else if (!inlineConfig.empty())
        channels = server::SimServer::ParseConfig(inlineConfig, &error);
    else
        channels = server::SimServer::DefaultChannels();
    if (!channels) {
        std::fprintf(stderr, "lyrserver: %s\n", cli::Escape(error).c_str());
        return cli::kExitFailure;
    }
    for (const auto& c : *channels) {
        if (!c.source.notice.empty()) std::fprintf(stderr, "lyrserver: %s\n", c.source.notice.c_str());
        if (c.source.kind != server::SourceSpec::Kind::Pushed && !server::SimServer::ValidateChannel(c, &error)) {
            std::fprintf(stderr, "lyrserver: %s\n", error.c_str());
            return cli::kExitFailure;
        }
    }
    options.channels = std::move(*channels);
    auto daemon = Daemon::Start(std::move(options));
    if (!daemon) {
        std::fprintf(stderr, "lyrserver: %s\n", daemon.error().reason.c_str());
        return cli::kExitFailure;
    }
    g_daemon = daemon->get();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("lyrserver: serving %s\n", (*daemon)->SocketPath().c_str());
    std::fflush(stdout);
    lyr::Status s = (*daemon)->Run();
    g_daemon = nullptr;
    if (!s) {
        std::fprintf(stderr, "lyrserver: %s\n", s.error().reason.c_str());
        return cli::kExitFailure;
    }
    return cli::kExitOk;
}
