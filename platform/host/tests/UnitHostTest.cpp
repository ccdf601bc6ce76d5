/*
 * Runs a UnitHost and two client links in one process and checks that the host tells clients apart
 * by connection, not by the name they give. The first link attaches as the program; a second one
 * under the same name then has its replies and its attach and detach requests refused. After that
 * the first link sends a reply and detaches, which shows that the refusals left its attachment
 * intact. The order matters: the checks for no effect must run before the real program sends
 * anything.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/host/Link.h"
#include "platform/host/UnitHost.h"
#include "platform/host/tests/TempRunDir.h"

using namespace lyr;
using namespace lyr::host;
using namespace std::chrono_literals;

namespace {

// A failed connection is recorded and gives null, so the caller has to assert on the result before
// using it.
std::shared_ptr<Link> ConnectAs(UnitHost& host, const std::string& name) {
    Result<std::shared_ptr<Link>> link = Link::Connect(host.Own().SocketPath(), name, LinkCallbacks{});
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().reason);
    return link.ok() ? *link : nullptr;
}

}  // namespace

// Found by fuzz_host_unit: replies and detachments from any connection were taken for the
// attached program's, so a stranger (even one whose Hello names the program) could feed the
// host replies or make it report the program gone.
TEST(UnitHost, OnlyTheAttachedConnectionRepliesOrDetaches) {
    test_support::TempRunDir dir;
    Result<std::unique_ptr<UnitHost>> opened = UnitHost::Open();
    ASSERT_TRUE(opened.ok()) << opened.error().reason;
    UnitHost& host = **opened;
    std::shared_ptr<Link> program = ConnectAs(host, "prog.1");
    ASSERT_TRUE(program);
    // An answer of 0 means the host accepted the request; the refusals below answer 1.
    Result<int64_t> attached = program->Send(EncodeNamed(MessageType::UnitAttach, "prog.1"));
    ASSERT_TRUE(attached.ok() && *attached == 0);

    std::shared_ptr<Link> stranger = ConnectAs(host, "prog.1");
    ASSERT_TRUE(stranger);
    UnitReply forged;
    forged.first = 99;
    forged.value = 1.0f;
    const struct {
        const char* what;
        Message message;
    } refused[] = {
        {"reply", EncodeUnitReply(forged)},
        {"keep-alive", EncodeUnitReply(UnitReply{0, std::nullopt, 255})},
        {"detach", EncodeNamed(MessageType::UnitDetach, "prog.1")},
        {"second attach", EncodeNamed(MessageType::UnitAttach, "prog.1")},
    };
    for (const auto& c : refused) {
        // Delivery and verdict are checked apart: the send itself succeeds, and the refusal is in
        // the answer.
        Result<int64_t> answer = stranger->Send(c.message);
        ASSERT_TRUE(answer.ok()) << c.what;
        EXPECT_EQ(*answer, 1) << c.what;
    }
    // With no wait, a forged reply already queued would be returned here. Timeout rather than
    // Closed also shows that the stranger's detach did not end the attachment.
    Result<UnitReply> none = host.WaitReply(0ms);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, ErrorCode::Timeout);
    EXPECT_EQ(host.KeepAlives(), 0);
    EXPECT_EQ(host.Program(), "prog.1");

    // The program's own still count, and its detachment ends the waiting.
    UnitReply mine;
    // The value stays unset, so this reply cannot be mistaken for the forged one, which carries
    // 1.0.
    mine.first = 7;
    mine.last = 8;
    ASSERT_TRUE(program->Send(EncodeUnitReply(mine)).ok());
    Result<UnitReply> got = host.WaitReply(2s);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    EXPECT_EQ(got->first, 7);
    EXPECT_FALSE(got->value.has_value());
    Result<int64_t> detached = program->Send(EncodeNamed(MessageType::UnitDetach, "prog.1"));
    ASSERT_TRUE(detached.ok() && *detached == 0);
    Result<UnitReply> gone = host.WaitReply(2s);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().code, ErrorCode::Closed);

    stranger->Close();
    program->Close();
}
