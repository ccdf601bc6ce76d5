/*
 * Exercises the unit control against two kinds of host: a small fake built on a real endpoint, and
 * the platform's UnitHost. Creating the fake sets LYR_UNIT_HOST, so it must exist before
 * AttachWindow is called. Messages are handled on other threads, so the tests collect results
 * under a mutex and wait on conditions with a limit instead of assuming that a posted command has
 * arrived. Covered are the command and reply round trip, the choice of thread, failed attachments,
 * a vanished host and the order of events.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/host/Endpoint.h"
#include "platform/host/Partner.h"
#include "platform/host/UnitHost.h"
#include "platform/host/tests/TempRunDir.h"
#include "suite/Unitctrl1/Unitctrl1.h"

using namespace lyr;
using namespace lyr::host;
using lyr::suite::CUnitctrl1;
using namespace std::chrono_literals;

namespace {

// A host program in miniature: accepts (or refuses) attachments and records replies.
class FakeHost {
public:
    // With `commandOnAttach` the host sends command 5 before its answer to the attachment.
    explicit FakeHost(int64_t attachAnswer = 0, bool commandOnAttach = false) : m_attachAnswer(attachAnswer) {
        EndpointOptions o;
        o.program = "host";
        o.handler = [this, commandOnAttach](const Incoming& in) -> int64_t {
            std::lock_guard lock(m_mutex);
            switch (in.message.type) {
                case MessageType::UnitAttach:
                    // Only a weak reference is kept, so the fake does not prolong the link's life
                    // and Command can notice that it has gone.
                    m_program = in.link;
                    m_attached = NameOf(in.message);
                    if (commandOnAttach) {
                        // Posted from inside the attachment handler, so the command leaves before
                        // this handler returns its answer.
                        EXPECT_TRUE(in.link.lock()->Post(EncodeUnitCommand({5, 1.5, u""})).ok());
                    }
                    break;
                case MessageType::UnitDetach: m_detached = NameOf(in.message); break;
                case MessageType::UnitReply: m_replies.push_back(*DecodeUnitReply(in.message)); break;
                default: break;
            }
            // Every message wakes the waiters; their predicates decide whether it was the one they
            // need.
            m_cv.notify_all();
            // Only the attachment gets the configured answer. A nonzero one, such as 7, makes
            // AttachWindow report a refusal, while other messages are always answered with 0.
            return in.message.type == MessageType::UnitAttach ? m_attachAnswer : 0;
        };
        auto ep = Endpoint::Open(std::move(o));
        EXPECT_TRUE(ep.ok());
        m_endpoint = std::move(*ep);
        ::setenv("LYR_UNIT_HOST", m_endpoint->Name().c_str(), 1);
    }
    // Removes the variable so that a later test does not find the name of a host that has ended.
    ~FakeHost() { ::unsetenv("LYR_UNIT_HOST"); }

    Status Command(int32_t code, double value, std::u16string text = u"") {
        std::shared_ptr<Link> link;
        {
            std::lock_guard lock(m_mutex);
            link = m_program.lock();
        }
        // The link is null before any attachment and after the link object has been destroyed.
        if (!link) return Error(ErrorCode::Closed, "not attached");
        return link->Post(EncodeUnitCommand({code, value, std::move(text)}));
    }
    bool WaitReplies(std::size_t n) {
        std::unique_lock lock(m_mutex);
        // Gives false if fewer than n replies have come within 2 seconds. The count is cumulative,
        // since replies are never removed.
        return m_cv.wait_for(lock, 2s, [&] { return m_replies.size() >= n; });
    }
    bool WaitDetached() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 2s, [&] { return !m_detached.empty(); });
    }
    std::vector<UnitReply> Replies() {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }
    std::string Attached() {
        std::lock_guard lock(m_mutex);
        return m_attached;
    }
    std::string Detached() {
        std::lock_guard lock(m_mutex);
        return m_detached;
    }
    void Close() { m_endpoint.reset(); }

private:
    int64_t m_attachAnswer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::weak_ptr<Link> m_program;
    std::string m_attached, m_detached;
    std::vector<UnitReply> m_replies;
    // Declared last and so destroyed first: the endpoint's handler uses the mutex, the condition
    // and the records above.
    std::unique_ptr<Endpoint> m_endpoint;
};

class UnitctrlTest : public ::testing::Test {
protected:
    // A fixture member outlives the locals of the test body, so the temporary run folder is there
    // for as long as the hosts and units are.
    test_support::TempRunDir m_dir;
};

}  // namespace

TEST_F(UnitctrlTest, CommandsArriveAndRepliesGoBack) {
    FakeHost host;
    CUnitctrl1 unit;
    // One record per event holds what all three Get operations returned, to show that reading a
    // command does not consume it.
    struct Seen {
        int32_t arrived, code, textCode, stringCode;
        double value, textValue;
        std::u16string text;
        std::string bytes;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;
    unit.CommandArrived = [&](int32_t arrived) {
        Seen s{};
        s.arrived = arrived;
        EXPECT_EQ(unit.GetCommand(&s.code, &s.value), 0);
        EXPECT_EQ(unit.GetCommandText(&s.textCode, &s.text, &s.textValue), 0);
        EXPECT_EQ(unit.GetCommandString(&s.stringCode, &s.bytes), 0);
        float echo = static_cast<float>(s.value);
        // The echo is sent before the record is added. Once three records are seen, three replies
        // have therefore been posted, and the keep-alive sent later must be the fourth.
        unit.SendReply(s.code, &echo, 1);
        std::lock_guard lock(m);
        seen.push_back(s);
        cv.notify_all();
    };
    int32_t code = 0;
    double value = 0;
    EXPECT_EQ(unit.GetCommand(&code, &value), CUnitctrl1::kNoCommand);
    ASSERT_EQ(unit.AttachWindow("sigfilter.42"), 0);
    EXPECT_TRUE(unit.IsAttached());
    // No wait is needed: AttachWindow returns after the host's answer, and the fake stores the
    // name before answering.
    EXPECT_EQ(host.Attached(), "sigfilter.42");

    ASSERT_TRUE(host.Command(23, 5.5).ok());
    ASSERT_TRUE(host.Command(10, 0, u"Канал 7").ok());
    ASSERT_TRUE(host.Command(19, 0, u"Фильтр").ok());
    {
        std::unique_lock lock(m);
        // Commands were only posted, so their handlers may still be running on the control's own
        // thread.
        ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return seen.size() == 3; }));
    }
    EXPECT_EQ(seen[0].arrived, 23);
    EXPECT_EQ(seen[0].code, 23);
    EXPECT_EQ(seen[0].value, 5.5);
    EXPECT_EQ(seen[0].text, u"");
    EXPECT_EQ(seen[1].textCode, 10);
    EXPECT_EQ(seen[1].text, u"Канал 7");
    EXPECT_EQ(seen[2].stringCode, 19);
    EXPECT_EQ(seen[2].bytes, "Фильтр");

    ASSERT_EQ(unit.SendReply(0, nullptr, 255), 0);  // keep-alive
    // Three echoes and one keep-alive make 4.
    ASSERT_TRUE(host.WaitReplies(4));
    const auto replies = host.Replies();
    EXPECT_EQ(replies[0].first, 23);
    // 5.5 is exactly representable as a float, so the narrowing in the handler loses nothing and
    // equality is a fair test.
    EXPECT_EQ(*replies[0].value, 5.5f);
    EXPECT_EQ(replies[0].last, 1);
    EXPECT_TRUE(replies[3].IsKeepAlive());
    EXPECT_FALSE(replies[0].IsKeepAlive());

    // A wrong name must leave the link in place, which the successful detach on the next line
    // confirms.
    EXPECT_EQ(unit.DetachWindow("other.1"), CUnitctrl1::kOtherWindow);
    EXPECT_EQ(unit.DetachWindow("sigfilter.42"), 0);
    EXPECT_EQ(host.Detached(), "sigfilter.42");
    EXPECT_FALSE(unit.IsAttached());
    EXPECT_EQ(unit.SendReply(0, nullptr, 255), CUnitctrl1::kNotAttached);
}

// Checks that the link is already stored while AttachWindow is still waiting for the answer. If it
// were stored only afterwards, the handler's SendReply could return kNotAttached.
TEST_F(UnitctrlTest, CommandSentRightAtAttachmentCanBeAnswered) {
    FakeHost host(0, true);
    CUnitctrl1 unit;
    unit.CommandArrived = [&](int32_t code) {
        float v = 2;
        EXPECT_EQ(unit.SendReply(code, &v, 0), 0);
    };
    ASSERT_EQ(unit.AttachWindow("LYRFormula.3"), 0);
    ASSERT_TRUE(host.WaitReplies(1));
    // The reply's first number is the command code 5, which the handler passes back.
    EXPECT_EQ(host.Replies()[0].first, 5);
}

TEST_F(UnitctrlTest, CommandArrivedRunsOnTheProgramsThread) {
    FakeHost host;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Task> loop;
    // Declared after the queue, mutex and condition, so the control is destroyed before the
    // objects its dispatcher refers to.
    CUnitctrl1 unit;
    // Stands in for a program's event loop: tasks are only queued here, and nothing runs until the
    // test takes one out.
    unit.SetDispatcher([&](Task t) {
        std::lock_guard lock(m);
        loop.push_back(std::move(t));
        cv.notify_all();
    });
    std::thread::id ranOn;
    unit.CommandArrived = [&](int32_t) { ranOn = std::this_thread::get_id(); };
    ASSERT_EQ(unit.AttachWindow("LYRFormula.7"), 0);
    ASSERT_TRUE(host.Command(0, 3).ok());
    Task t;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return !loop.empty(); }));
        t = std::move(loop.front());
    }
    // Runs on the test's thread with the queue's lock released. The handler therefore records this
    // thread's id, which it would not do if the control had used a thread of its own.
    t();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(UnitctrlTest, AttachWithoutAUsableHost) {
    CUnitctrl1 unit;
    ::unsetenv("LYR_UNIT_HOST");
    EXPECT_EQ(unit.AttachWindow("LYRFormula.1"), CUnitctrl1::kNoHost);
    ::setenv("LYR_UNIT_HOST", "", 1);
    // An empty variable counts the same as an unset one.
    EXPECT_EQ(unit.AttachWindow("LYRFormula.1"), CUnitctrl1::kNoHost);
    ::setenv("LYR_UNIT_HOST", "nobody.123", 1);
    // A well-formed name with no endpoint behind it fails at the connection.
    EXPECT_EQ(unit.AttachWindow("LYRFormula.1"), CUnitctrl1::kHostAbsent);
    ::setenv("LYR_UNIT_HOST", "../../tmp/evil", 1);
    // This one fails the name check, before any socket path is built from it, yet gives the same
    // result.
    EXPECT_EQ(unit.AttachWindow("LYRFormula.1"), CUnitctrl1::kHostAbsent);
    // The variable still holds the unusable host name, but the window is tested first, so
    // kBadWindow wins.
    EXPECT_EQ(unit.AttachWindow("bad/window"), CUnitctrl1::kBadWindow);
    ::unsetenv("LYR_UNIT_HOST");
    EXPECT_FALSE(unit.IsAttached());
    EXPECT_EQ(unit.SendReply(0, nullptr, 255), CUnitctrl1::kNotAttached);
    EXPECT_EQ(unit.DetachWindow("LYRFormula.1"), CUnitctrl1::kNotAttached);
    {
        FakeHost refusing(7);
        // The fake accepts the connection and then answers 7, so the link has to be taken back and
        // closed.
        EXPECT_EQ(unit.AttachWindow("LYRFormula.1"), CUnitctrl1::kHostRefused);
    }
}

TEST_F(UnitctrlTest, VanishedHostIsNoticedAndDoesNotBlock) {
    auto host = std::make_unique<FakeHost>();
    CUnitctrl1 unit;
    // Atomic because HostLost runs on the control's own thread while the test polls it.
    std::atomic<bool> lost{false};
    unit.HostLost = [&] { lost = true; };
    ASSERT_EQ(unit.AttachWindow("sigfilter.9"), 0);
    host.reset();
    // Polls for up to 200 * 5 ms = 1 second and stops as soon as the loss is reported.
    for (int i = 0; i < 200 && !lost; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(lost);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(unit.SendReply(0, nullptr, 255), 0);
    // The control drops its link before raising HostLost, so the reply fails without a send. The
    // limit of 200 ms lies well under the reply timeout of 1000 ms, so waiting that out would fail
    // the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(unit.IsAttached());
}

TEST_F(UnitctrlTest, UnitHostDrivesAProgramInProcess) {
    std::mutex m;
    std::vector<HostEvent::Kind> events;
    auto opened = UnitHost::Open([&](const HostEvent& e) {
        std::lock_guard lock(m);
        events.push_back(e.kind);
    });
    ASSERT_TRUE(opened.ok());
    UnitHost& host = **opened;
    ::setenv("LYR_UNIT_HOST", host.Name().c_str(), 1);

    // The program: an endpoint with a partner and an image, and its unit control.
    Partner partner;
    std::vector<uint8_t> image(64, 0x11), received;
    // Null until the endpoint has been opened further down. The handler dereferences it for
    // SendConfig, which the host requests only after that.
    std::unique_ptr<Endpoint> program;
    EndpointOptions o;
    o.program = "prog";
    o.handler = [&](const Incoming& in) -> int64_t {
        switch (in.message.type) {
            // Remembers who the host is, so that SendConfig has a partner to send the image to.
            case MessageType::SetHost: return partner.Take(in.message) ? 1 : 0;
            case MessageType::SendConfig: {
                Result<int64_t> r = partner.SendImage(*program, image);
                return r ? *r : 0;
            }
            case MessageType::CopyData: {
                std::lock_guard lock(m);
                received = in.message.payload;
                // This 1 travels back as the result of PutConfig, which is checked below.
                return 1;
            }
            default: return 0;
        }
    };
    Result<std::unique_ptr<Endpoint>> made = Endpoint::Open(std::move(o));
    ASSERT_TRUE(made.ok());
    program = std::move(made.value());
    CUnitctrl1 unit;
    unit.CommandArrived = [&](int32_t code) {
        double value = 0;
        // Overwrites the parameter with the stored command's code, the same number the event
        // delivered.
        unit.GetCommand(&code, &value);
        float v = static_cast<float>(value * 2);
        unit.SendReply(code, &v, 7);
    };
    ASSERT_EQ(unit.AttachWindow(program->Name()), 0);
    // Waits until the host side has registered the attachment before asking it for the program's
    // name.
    ASSERT_TRUE(host.WaitAttached(2s).ok());
    EXPECT_EQ(host.Program(), program->Name());

    ASSERT_TRUE(host.Command({33, 1.25, u""}).ok());
    Result<UnitReply> reply = host.WaitReply(2s);
    ASSERT_TRUE(reply.ok()) << reply.error().reason;
    EXPECT_EQ(reply->first, 33);
    // The handler doubles the value: 1.25 * 2 = 2.5, exact in a float.
    EXPECT_EQ(*reply->value, 2.5f);
    EXPECT_EQ(reply->last, 7);
    EXPECT_EQ(unit.SendReply(0, nullptr, 255), 0);

    Result<std::vector<uint8_t>> got = host.GetConfig(program->Name(), 5);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    // The image went out through the program's partner while GetConfig was waiting, and must come
    // back byte for byte.
    EXPECT_EQ(*got, image);
    Result<int64_t> put = host.PutConfig(program->Name(), std::vector<uint8_t>(10, 0x22));
    ASSERT_TRUE(put.ok() && *put == 1);
    {
        std::lock_guard lock(m);
        // The payload is read under the lock because the endpoint's handler writes it.
        EXPECT_EQ(received, std::vector<uint8_t>(10, 0x22));
    }

    ASSERT_EQ(unit.DetachWindow(program->Name()), 0);
    const auto start = std::chrono::steady_clock::now();
    Result<UnitReply> none = host.WaitReply(2s);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, ErrorCode::Closed);
    // After the detach, WaitReply must end with Closed well before its own limit of 2 seconds,
    // instead of waiting for a reply that cannot come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The keep-alive is counted apart and was not handed out as a reply.
    EXPECT_EQ(host.KeepAlives(), 1);
    std::lock_guard lock(m);
    // The configuration transfers add no events, so exactly these four remain, in the order in
    // which they happened.
    EXPECT_EQ(events, (std::vector<HostEvent::Kind>{HostEvent::Kind::Attached, HostEvent::Kind::Reply,
                                                    HostEvent::Kind::KeepAlive, HostEvent::Kind::Detached}));
}
