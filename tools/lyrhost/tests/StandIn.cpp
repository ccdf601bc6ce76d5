// A stand-in dialog program for the tests of lyrhost: no window, the host link of the real
// programs in miniature. It publishes an endpoint with its caption, attaches to a host given by
// LYR_UNIT_HOST, keeps a small configuration image and exchanges it as the programs do:
//
//   image (808 bytes): 0 program name (300 UTF-16 units, "standin"), 600 exchange tag (i32),
//                      604 count (i32), 608 name (100 UTF-16 units)
//   SetHost      remembers the partner; 1
//   SendConfig   stores the tag, sends the image to the partner by CopyData; that send's result
//   CopyData     taken only when 808 bytes and named "standin"; always 1
//   Activate     counted; 1
//   Close        ends the program (detaching and sending the closing notice first)
//   unit command 0 sets the count (clamped to 1..50), 10 sets the name from the text; every
//                command is answered with SendReply(code, value, 1); 99 makes the program end
//                at once with status 3, as a crash would (no detach, no notice)
//
//   lyrhost_standin [--caption TEXT] [--keepalive MS]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/Endpoint.h"
#include "platform/host/ImageText.h"
#include "platform/host/Partner.h"
#include "platform/host/UnitMessages.h"
#include "platform/text/TextUtf.h"
#include "suite/Unitctrl1/Unitctrl1.h"

namespace {

using namespace lyr;
using namespace lyr::host;

constexpr std::size_t kImageSize = 808;
constexpr std::size_t kNameOffset = 0, kNameUnits = 300;
constexpr std::size_t kTagOffset = 600, kCountOffset = 604;
constexpr std::size_t kFieldOffset = 608, kFieldUnits = 100;

class StandIn {
public:
    StandIn() : m_image(kImageSize, 0) {
        WriteFieldText(m_image, kNameOffset, kNameUnits, u"standin");
        StoreLe<int32_t>(m_image.data() + kCountOffset, 1);
        WriteFieldText(m_image, kFieldOffset, kFieldUnits, u"Канал1");
    }

    int Run(const std::u16string& caption, int keepAliveMs) {
        EndpointOptions o;
        o.program = "standin";
        o.caption = caption;
        o.handler = [this](const Incoming& in) { return OnMessage(in); };
        o.peerGone = [this](const std::string& peer) { m_partner.Forget(peer); };
        Result<std::unique_ptr<Endpoint>> ep = Endpoint::Open(std::move(o));
        if (!ep) {
            std::fprintf(stderr, "standin: %s\n", ep.error().reason.c_str());
            return 1;
        }
        m_endpoint = std::move(*ep);
        m_unit.CommandArrived = [this](int32_t) { OnCommand(); };
        m_unit.HostLost = [this] { m_quit = true; };
        const bool hosted = m_unit.AttachWindow(m_endpoint->Name()) == 0;
        (void)m_endpoint->SetHosted(hosted);

        auto next = std::chrono::steady_clock::now();
        while (!m_quit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (hosted && keepAliveMs > 0 && std::chrono::steady_clock::now() >= next) {
                m_unit.SendReply(0, nullptr, 255);
                next += std::chrono::milliseconds(keepAliveMs);
            }
        }
        if (hosted) m_unit.DetachWindow(m_endpoint->Name());
        (void)m_partner.NotifyClosing(*m_endpoint);  // a partner that has gone needs no notice
        m_endpoint->Close();
        return 0;
    }

private:
    int64_t OnMessage(const Incoming& in) {
        const Message& m = in.message;
        switch (m.type) {
            case MessageType::SetHost: return m_partner.Take(m) ? 1 : 0;
            case MessageType::ClosingNotice: m_partner.Forget(NameOf(m)); return 0;
            case MessageType::SendConfig: {
                std::vector<uint8_t> image;
                {
                    std::lock_guard lock(m_mutex);
                    StoreLe<int32_t>(m_image.data() + kTagOffset, static_cast<int32_t>(m.wParam));
                    image = m_image;
                }
                if (!m_partner.Name()) return m.wParam;
                Result<int64_t> r = m_partner.SendImage(*m_endpoint, std::move(image));
                return r ? *r : 0;
            }
            case MessageType::CopyData: {
                if (m.payload.size() == kImageSize && ReadFieldText(m.payload, kNameOffset, kNameUnits) == u"standin") {
                    std::lock_guard lock(m_mutex);
                    m_image = m.payload;
                }
                return 1;
            }
            case MessageType::Activate: ++m_activations; return 1;
            case MessageType::Close: m_quit = true; return 0;
            default: return 0;
        }
    }

    void OnCommand() {
        int32_t code = 0;
        double value = 0;
        std::u16string text;
        if (m_unit.GetCommandText(&code, &text, &value) != 0) return;
        if (code == 99) ::_exit(3);
        {
            std::lock_guard lock(m_mutex);
            if (code == 0) {
                const double v = std::trunc(value);
                const int32_t count = v < 1 ? 1 : v > 50 ? 50 : static_cast<int32_t>(v);
                StoreLe<int32_t>(m_image.data() + kCountOffset, count);
            } else if (code == 10) {
                WriteFieldText(m_image, kFieldOffset, kFieldUnits, text);
            }
        }
        float echo = static_cast<float>(value);
        m_unit.SendReply(code, &echo, 1);
    }

    std::mutex m_mutex;
    std::vector<uint8_t> m_image;  // guarded by m_mutex
    Partner m_partner;
    std::atomic<bool> m_quit{false};
    std::atomic<int> m_activations{0};
    suite::CUnitctrl1 m_unit;
    std::unique_ptr<Endpoint> m_endpoint;
};

}  // namespace

int main(int argc, char** argv) {
    std::u16string caption = u"Stand-in";
    int keepAlive = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--caption" && i + 1 < argc) {
            caption = Utf8ToUtf16Lossy(argv[++i]);
        } else if (a == "--keepalive" && i + 1 < argc) {
            keepAlive = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "standin: unknown argument '%s'\n", a.c_str());
            return 2;
        }
    }
    StandIn s;
    return s.Run(caption, keepAlive);
}
