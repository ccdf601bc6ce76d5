/*
 * Checks the start-up choices against controlled environment variables, and the two bridges into
 * the Qt event loop against real signals and threads. The loop tests make their own
 * QCoreApplication, create the bridge in an inner scope and look at the results after it is
 * destroyed. A three-second timer ends a loop whose expected calls do not all arrive, so the
 * checks fail instead of the test hanging.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "suite/appcore/AppCore.h"
#include "suite/appcore/MainQueue.h"

namespace lyr::suite::appcore {
namespace {

// Puts one environment variable back at the end of its scope, to its old value or to unset. The
// name is kept as a pointer, so it must outlive the guard.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v;
    }
    ~EnvGuard() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    void Set(const char* v) {
        if (v)
            ::setenv(m_name, v, 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// An empty variable counts as unset, and the option wins over a variable that is set: option sim
// with sim:/x.cfg in the environment gives sim.
TEST(AppCoreTest, ServerChoiceFromOptionThenEnvironmentThenSim) {
    EnvGuard env(kServerEnv);
    struct Case {
        std::optional<std::string> option;
        const char* env;
        std::string expected;
    } cases[] = {
        {std::nullopt, nullptr, "sim"},
        {std::nullopt, "", "sim"},
        {std::nullopt, "sim:/x.cfg", "sim:/x.cfg"},
        {std::string("sim"), "sim:/x.cfg", "sim"},
    };
    for (const Case& c : cases) {
        env.Set(c.env);
        EXPECT_EQ(ServerChoice(c.option), c.expected);
    }
    // With no option given, the variable's value must reach OpenServer and appear in its error
    // text.
    env.Set("nonsense");
    std::string error;
    EXPECT_EQ(OpenProgramServer(std::nullopt, &error), nullptr);
    EXPECT_NE(error.find("nonsense"), std::string::npos);
    auto sim = OpenProgramServer(std::string("sim"), &error);
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->sim->Mode(), server::SimServer::ClockMode::RealTime);
}

TEST(AppCoreTest, DisplayFromTheEnvironment) {
    EnvGuard qpa("QT_QPA_PLATFORM"), wayland("WAYLAND_DISPLAY"), x11("DISPLAY");
    qpa.Set(nullptr);
    wayland.Set(nullptr);
    x11.Set(nullptr);
    EXPECT_FALSE(HasDisplay());
    x11.Set("");
    EXPECT_FALSE(HasDisplay());
    x11.Set(":0");
    EXPECT_TRUE(HasDisplay());
    x11.Set(nullptr);
    // DISPLAY is unset again, so only the platform name can make this true.
    qpa.Set("offscreen");
    EXPECT_TRUE(HasDisplay());
}

TEST(AppCoreTest, TerminationSignalsArriveInTheEventLoop) {
    int argc = 1;
    char name[] = "appcore_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::vector<int> seen;
    {
        TerminationSignals bridge([&](int s) {
            seen.push_back(s);
            if (seen.size() == 2) QCoreApplication::quit();
        });
        ASSERT_TRUE(bridge.ok());
        ::raise(SIGTERM);
        ::raise(SIGINT);
        // raise returns after the signal handler has run, so both bytes already wait in the pipe,
        // in the order raised.
        EXPECT_TRUE(seen.empty());  // not from the signal handler itself
        QTimer::singleShot(3000, &app, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    // The bridge is gone, so SIGTERM must have its previous disposition again, here the default.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(AppCoreTest, QueuedCallsRunOnTheLoopsThreadInTheirOrder) {
    int argc = 1;
    char name[] = "appcore_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const auto mainThread = std::this_thread::get_id();
    // One list per posting thread: each thread's own numbers must stay in order, while the threads
    // may interleave freely.
    std::vector<std::vector<int>> seen(4);  // main thread only
    int foreignRuns = 0;
    int done = 0;
    {
        MainQueue queue;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 1000; ++i)
                    queue.Post([&, t, i] {
                        if (std::this_thread::get_id() != mainThread) ++foreignRuns;
                        seen[t].push_back(i);
                        if (++done == 4000) QCoreApplication::quit();
                    });
            });
        for (auto& th : threads) th.join();
        QTimer::singleShot(3000, &app, &QCoreApplication::quit);
        QCoreApplication::exec();
        queue.Post([&] { ++foreignRuns; });  // dropped with the queue
    }
    // Gives a call that outlived the queue a chance to run and raise foreignRuns.
    QCoreApplication::processEvents();
    EXPECT_EQ(foreignRuns, 0);
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), 1000u);
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
}

}  // namespace
}  // namespace lyr::suite::appcore
