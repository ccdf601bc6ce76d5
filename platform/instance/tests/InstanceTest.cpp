#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/host/Endpoint.h"
#include "platform/host/tests/TempRunDir.h"
#include "platform/instance/Instance.h"

using namespace lyr;
using namespace lyr::instance;
using namespace std::chrono_literals;

namespace {

class InstanceTest : public ::testing::Test {
protected:
    host::test_support::TempRunDir m_dir;
};

// Runs `body` in a child process that reports through its exit status; the parent gets the pid
// and a pipe that the child writes one byte to when it is ready.
struct Child {
    pid_t pid = -1;
    int ready = -1;
};

template <class F>
Child Spawn(F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::close(fds[0]);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    c.ready = fds[0];
    return c;
}

bool WaitReady(const Child& c) {
    char b = 0;
    return ::read(c.ready, &b, 1) == 1;
}

int Reap(const Child& c) {
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.ready);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void SignalReady(int fd) { (void)!::write(fd, "r", 1); }

}  // namespace

TEST_F(InstanceTest, NamedMutexIsExclusiveAndFreedWhenItsHolderEnds) {
    Result<NamedMutex> first = NamedMutex::TryAcquire("LyrFormulaRunning");
    ASSERT_TRUE(first.ok()) << first.error().reason;
    Result<NamedMutex> second = NamedMutex::TryAcquire("LyrFormulaRunning");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, ErrorCode::Busy);
    { NamedMutex gone = std::move(*first); }
    ASSERT_TRUE(NamedMutex::TryAcquire("LyrFormulaRunning").ok());

    // A holder that dies without cleaning up releases the mutex all the same.
    Child holder = Spawn([](int ready) {
        Result<NamedMutex> m = NamedMutex::TryAcquire("LyrFormulaRunning");
        if (!m) return 1;
        SignalReady(ready);
        ::pause();
        return 0;
    });
    ASSERT_TRUE(WaitReady(holder));
    EXPECT_EQ(NamedMutex::TryAcquire("LyrFormulaRunning").error().code, ErrorCode::Busy);
    ::kill(holder.pid, SIGKILL);
    Reap(holder);
    EXPECT_TRUE(NamedMutex::TryAcquire("LyrFormulaRunning").ok());
    EXPECT_EQ(NamedMutex::TryAcquire("../x").error().code, ErrorCode::InvalidArgument);
}

TEST_F(InstanceTest, SemaphoreCountsReleasesUpToItsMaximum) {
    const std::string name = "LYRFormula_progs_t" + std::to_string(::getpid());
    ASSERT_TRUE(NamedSemaphore::Unlink(name).ok());
    {
        Result<NamedSemaphore> a = NamedSemaphore::Open(name, 0, 2);
        ASSERT_TRUE(a.ok()) << a.error().reason;
        EXPECT_EQ(*a->Count(), 0);
        ASSERT_TRUE(a->Release().ok());
        // Another holder opens the same count rather than a new one.
        Result<NamedSemaphore> b = NamedSemaphore::Open(name, 0, 2);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(*b->Count(), 1);
        ASSERT_TRUE(b->Release().ok());
        Status over = b->Release();
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().code, ErrorCode::Busy);
        EXPECT_EQ(*a->Count(), 2);
    }
    EXPECT_FALSE(NamedSemaphore::Open(name, 3, 2).ok());
    EXPECT_TRUE(NamedSemaphore::Unlink(name).ok());
}

TEST_F(InstanceTest, InstanceNumberIsTheLowestFreeOne) {
    Result<InstanceNumber> a = InstanceNumber::Acquire("filtr");
    Result<InstanceNumber> b = InstanceNumber::Acquire("filtr");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->Number(), 1);
    EXPECT_EQ(b->Number(), 2);
    EXPECT_TRUE(std::filesystem::exists(m_dir.Path() + "/filtr01.lock"));
    { InstanceNumber closeA = std::move(*a); }
    // C starts after A closed while B still runs: C takes A's number, never B's.
    Result<InstanceNumber> c = InstanceNumber::Acquire("filtr");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Number(), 1);
    Result<InstanceNumber> d = InstanceNumber::Acquire("filtr");
    EXPECT_EQ(d->Number(), 3);
}

TEST_F(InstanceTest, InstanceNumbersAcrossProcesses) {
    auto instance = [](int ready) {
        Result<InstanceNumber> n = InstanceNumber::Acquire("filtr");
        if (!n) return 100;
        SignalReady(ready);
        ::pause();
        return n->Number();
    };
    Child a = Spawn(instance);
    ASSERT_TRUE(WaitReady(a));
    Child b = Spawn(instance);
    ASSERT_TRUE(WaitReady(b));
    ::kill(a.pid, SIGKILL);  // A ends without any clean-up
    Reap(a);
    Result<InstanceNumber> c = InstanceNumber::Acquire("filtr");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Number(), 1);
    EXPECT_EQ(InstanceNumber::Acquire("filtr")->Number(), 3);
    ::kill(b.pid, SIGKILL);
    Reap(b);
}

TEST_F(InstanceTest, SecondInstanceActivatesTheFirst) {
    // The first instance: holds the mutex, publishes its window and answers "activate" by
    // reporting it (exit status 0 once activated).
    Child first = Spawn([](int ready) {
        Result<NamedMutex> m = NamedMutex::TryAcquire("LyrFormulaRunning");
        if (!m) return 1;
        std::atomic<bool> activated{false};
        host::EndpointOptions o;
        o.program = "LYRFormula";
        o.caption = u"Формула";
        o.handler = [&](const host::Incoming& in) -> int64_t {
            if (in.message.type != host::MessageType::Activate) return 0;
            activated = true;
            return 1;
        };
        auto ep = host::Endpoint::Open(std::move(o));
        if (!ep) return 2;
        SignalReady(ready);
        for (int i = 0; i < 300 && !activated; ++i) std::this_thread::sleep_for(10ms);
        return activated ? 0 : 3;
    });
    ASSERT_TRUE(WaitReady(first));

    // The second instance: the mutex is taken, so it activates the first and would exit.
    Result<NamedMutex> m = NamedMutex::TryAcquire("LyrFormulaRunning");
    ASSERT_FALSE(m.ok());
    ASSERT_EQ(m.error().code, ErrorCode::Busy);
    Result<int64_t> r = host::ActivateByCaption(u"Формула");
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(Reap(first), 0);
    EXPECT_EQ(host::ActivateByCaption(u"Формула").error().code, ErrorCode::NotFound);
}
