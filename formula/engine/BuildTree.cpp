/*
 * Turns the worker's postfix string into a tree of nodes that share one block length. BuildTree
 * derives that length from the fastest used channel, then Builder runs the tokens over a stack:
 * leaves are pushed, while operators and functions pop their operands and push the node that takes
 * them over. A problem with a token is thrown as BuildFailure from any depth and caught in
 * BuildTree, which installs a COVoid root and returns the reason. The context needs its final
 * block length before the first node is made, since nodes size their buffers by it.
 */
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "formula/engine/Channel.h"
#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/FormulaWorker.h"
#include "formula/engine/Leaves.h"
#include "formula/engine/NodeRegistry.h"
#include "platform/server/DataServer.h"
#include "platform/text/TextUtf.h"

namespace lyr::formula {

namespace {

constexpr int kMaxVariadicArgs = 40;

std::string Narrow(std::u16string_view text) { return lyr::Utf16ToUtf8(text); }

// Not derived from std::exception, so a Fail inside the try blocks of Create and MakeFile passes
// their handlers and reaches BuildTree with its reason unchanged.
struct BuildFailure {
    std::string reason;
};

// Joins the pieces of a reason (appending avoids GCC 12's false -Wrestrict on literal + string).
template <class... Parts>
std::string Join(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

template <class... Parts>
[[noreturn]] void Fail(const Parts&... parts) {
    throw BuildFailure{Join(parts...)};
}

// Takes a point or a comma as the decimal mark: 1.5, 1,5 and 5. pass, while 1.2.3 and a lone point
// do not. Signs and exponents are refused.
bool IsNumber(std::u16string_view token) {
    int points = 0;
    bool digit = false;
    for (char16_t c : token) {
        if (c == u'.' || c == u',') {
            ++points;
        } else if (c >= u'0' && c <= u'9') {
            digit = true;
        } else {
            return false;
        }
    }
    return digit && points <= 1;
}

// Splits a postfix string into its tokens. Every token is followed by one space; a
// reference runs to its ">" and a file argument to its closing quote and "[digit]", so
// spaces inside them are kept.
std::vector<std::u16string_view> Tokens(std::u16string_view postfix) {
    std::vector<std::u16string_view> tokens;
    std::size_t i = 0;
    while (i < postfix.size()) {
        std::size_t end;
        if (postfix[i] == u'<') {
            end = postfix.find(u'>', i);
            if (end == std::u16string_view::npos) Fail("unterminated reference at ", std::to_string(i));
            ++end;
        } else if (postfix[i] == u'"') {
            end = postfix.find(u'"', i + 1);
            if (end == std::u16string_view::npos) Fail("unterminated file argument at ", std::to_string(i));
            // The search starts at the closing quote, so spaces in the path are passed and the
            // token takes in the [digit] behind it.
            end = postfix.find(u' ', end);
            if (end == std::u16string_view::npos) end = postfix.size();
        } else {
            end = postfix.find(u' ', i);
            if (end == std::u16string_view::npos) end = postfix.size();
        }
        // A leading or doubled space ends up here. Make reads token[0] without a check and relies
        // on this one.
        if (end == i) Fail("empty token at ", std::to_string(i));
        tokens.push_back(postfix.substr(i, end - i));
        i = end;
        if (i < postfix.size()) {
            if (postfix[i] != u' ') Fail("token at ", std::to_string(i), " is not followed by a space");
            ++i;
        }
    }
    return tokens;
}

// -1 sends the token on to the function lookup. The minus is always binary here; negation has its
// own token, "!".
int OperatorArity(std::u16string_view token) {
    if (token.size() != 1) return -1;
    switch (token[0]) {
        case u'+':
        case u'-':
        case u'*':
        case u'/':
        case u'%':
        case u'^': return 2;
        case u'!':
        case u'|': return 1;
        default: return -1;
    }
}

class Builder {
public:
    Builder(CFormulaWorker& worker, const NodeContext& ctx) : m_worker(worker), m_ctx(ctx) {}

    std::unique_ptr<COperation> Build(std::u16string_view postfix) {
        // For "2 3 +" the stack holds 2, then 2 and 3; at + both are popped and the sum node is
        // pushed. Make runs before Push, so operands give up their places before the limit is
        // checked.
        for (std::u16string_view token : Tokens(postfix)) Push(Make(token));
        if (m_stack.size() != 1)
            Fail("the postfix string leaves ", std::to_string(m_stack.size()), " nodes instead of one");
        return std::move(m_stack.back());
    }

private:
    void Push(std::unique_ptr<COperation> node) {
        if (m_stack.size() >= static_cast<std::size_t>(kMaxPendingNodes))
            Fail("the formula needs more than ", std::to_string(kMaxPendingNodes), " pending nodes");
        m_stack.push_back(std::move(node));
    }

    std::vector<std::unique_ptr<COperation>> Pop(std::size_t count, std::u16string_view token) {
        // Must come first: the unsigned subtraction below would wrap around on a short stack.
        if (m_stack.size() < count)
            Fail("'", Narrow(token), "' takes ", std::to_string(count), " operands but finds ",
                 std::to_string(m_stack.size()));
        std::vector<std::unique_ptr<COperation>> operands;
        operands.reserve(count);
        for (std::size_t i = m_stack.size() - count; i < m_stack.size(); ++i) operands.push_back(std::move(m_stack[i]));
        m_stack.resize(m_stack.size() - count);
        return operands;  // source order: the deepest first
    }

    std::unique_ptr<COperation> Create(NodeFactory factory, std::u16string_view token,
                                       std::vector<std::unique_ptr<COperation>> operands) {
        try {
            auto node = factory(m_ctx, std::move(operands));
            if (!node) Fail("'", Narrow(token), "' could not be built");
            return node;
        } catch (const std::invalid_argument& e) {
            Fail("'", Narrow(token), "': ", e.what());
        }
    }

    std::unique_ptr<COperation> Make(std::u16string_view token) {
        const NodeRegistry& registry = Nodes();
        const char16_t first = token[0];
        if (first == u'"') return MakeFile(token);
        // A number may have a comma inside but not in front: ",5" goes to the function lookup.
        if ((first >= u'0' && first <= u'9') || first == u'.') {
            if (!IsNumber(token)) Fail("'", Narrow(token), "' is not a number");
            return std::make_unique<CODig>(m_ctx, CODig::ParseDecimal(token));
        }
        if (first == u'<') {
            // Constants are tried before channels, so a channel that shares a constant's name
            // cannot be reached by it. The dictionary wants the name without brackets, the
            // registry with them.
            if (CFormulaDictionary::IsConstant(token.substr(1, token.size() - 2))) {
                NodeFactory factory = registry.Find(token);
                if (!factory) Fail("the constant ", Narrow(token), " is not available in this build");
                return Create(factory, token, {});
            }
            return MakeChannel(token);
        }
        if (const int arity = OperatorArity(token); arity > 0) {
            NodeFactory factory = registry.Find(token);
            if (!factory) Fail("the operator '", Narrow(token), "' is not available in this build");
            return Create(factory, token, Pop(static_cast<std::size_t>(arity), token));
        }
        return MakeFunction(token);
    }

    std::unique_ptr<COperation> MakeFunction(std::u16string_view token) {
        const CFormulaDictionary* dictionary = m_worker.dictionary;
        const FunctionEntry* entry = dictionary ? dictionary->FindFunction(token) : nullptr;
        if (!entry) Fail("unknown function or token '", Narrow(token), "'");
        std::size_t count = static_cast<std::size_t>(entry->argCount);
        if (entry->argCount == CFormulaDictionary::kVariadic) {
            // The argument count is the node on top, read once at block time 0.
            auto counted = Pop(1, token);
            // With 3 on top, three more nodes are popped below as the operands. Reading [0] needs
            // a block of at least one sample, which BuildTree has checked before building.
            const float value = counted[0]->Calculate(0.0)[0];
            // The negated range refuses NaN too, before the cast; a value of 2.7 is cut to 2.
            if (!(value >= 2.0f && value <= static_cast<float>(kMaxVariadicArgs)))
                Fail(Narrow(entry->name), " needs 2 to ", std::to_string(kMaxVariadicArgs), " arguments");
            count = static_cast<std::size_t>(value);
        }
        NodeFactory factory = Nodes().Find(entry->name);
        if (!factory) Fail("the function ", Narrow(entry->name), " is not available in this build");
        return Create(factory, token, Pop(count, token));
    }

    std::unique_ptr<COperation> MakeFile(std::u16string_view token) {
        // "path"[d]
        const std::size_t close = token.find(u'"', 1);
        // For "a.txt"[3] the closing quote is at 6 and the size is 10. The size test precedes the
        // indexing and keeps it inside the token.
        if (close == std::u16string_view::npos || token.size() != close + 4 || token[close + 1] != u'[' ||
            token[close + 3] != u']' || token[close + 2] < u'0' || token[close + 2] > u'9')
            Fail("malformed file argument ", Narrow(token));
        FileNodeFactory factory = Nodes().FileFactory();
        if (!factory) Fail("file arguments are not available in this build");
        const std::string path = Narrow(token.substr(1, close - 1));
        try {
            auto node = factory(m_ctx, path, token[close + 2] - u'0');
            if (!node) Fail("file argument ", path, " could not be built");
            return node;
        } catch (const std::invalid_argument& e) {
            Fail("file argument ", path, ": ", e.what());
        }
    }

    std::unique_ptr<COperation> MakeChannel(std::u16string_view token) {
        // The first server channel whose name in angle brackets equals the token. A channel that
        // vanished since the conversion fails the build: reading another channel instead would
        // give numbers that look right and are not.
        lyr::server::DataServer* server = m_ctx.server;
        if (!server) Fail("no server to read ", Narrow(token), " from");
        const int32_t count = server->GetChannelCount();
        const std::u16string_view name = token.substr(1, token.size() - 2);
        for (int32_t i = 0; i < count; ++i)
            if (server->GetChannelName(i) == name) return std::make_unique<COText>(m_ctx, i, std::u16string(token));
        Fail("the channel ", Narrow(token), " is not on the server any more");
    }

    CFormulaWorker& m_worker;
    NodeContext m_ctx;
    // Owns the nodes no parent has taken yet, so a throw in mid-build frees them.
    std::vector<std::unique_ptr<COperation>> m_stack;
};

}  // namespace

BuildStatus BuildTree(CFormulaWorker& worker, int slot) {
    // Runs before any check, so no failure below leaves the previous tree in place.
    DeleteTree(worker.root);
    lyr::server::DataServer* server = worker.server;

    // Block length: 0.1 s at the fastest used channel, or at channel 0 when none is used.
    float fastest = 0.0f;
    int32_t fastestChannel = 0;
    if (server && worker.dictionary) {
        const CFormulaDictionary& d = *worker.dictionary;
        for (int i = 0; i < d.channelCount && i < CFormulaDictionary::kChannelCapacity; ++i) {
            if (!d.channels[i].used) continue;
            const float rate = server->GetChannelRate(d.channels[i].serverIndex);
            if (rate > fastest) {
                fastest = rate;
                fastestChannel = d.channels[i].serverIndex;
            }
        }
    }
    // Also reached when channels are used but none reports a positive rate.
    if (!(fastest > 0.0f)) {
        fastest = server ? server->GetChannelRate(0) : 0.0f;
        fastestChannel = 0;
    }
    const float blockLength = fastest * 0.1f;

    NodeContext ctx;
    ctx.server = server;
    ctx.tickRate = worker.tickRate;
    ctx.errors = worker.errors;
    BuildStatus status;
    // After a token error COVoid gets the same n the formula would have had; an n outside 1 to
    // kMaxBlockSize becomes 0. If that node cannot be allocated, one with n = 0 is tried.
    auto fail = [&](std::string reason) {
        worker.root.reset();
        ctx.n = ctx.n >= 1 && ctx.n <= kMaxBlockSize ? ctx.n : 0;
        worker.blockLength = static_cast<float>(ctx.n);
        try {
            worker.root = std::make_unique<COVoid>(ctx);
        } catch (const std::bad_alloc&) {
            ctx.n = 0;
            worker.blockLength = 0.0f;
            worker.root = std::make_unique<COVoid>(ctx);
        }
        status.ok = false;
        status.reason = std::move(reason);
        return status;
    };

    // The negated test also refuses a NaN rate from channel 0.
    if (!(blockLength >= 1.0f))
        return fail(
            Join("the block size is 0: the fastest channel's rate ", std::to_string(fastest), " Hz is below 10 Hz"));
    // One is added because the length is truncated below, so a fraction above kMaxBlockSize still
    // fits. An infinite length is stopped here, before the cast to int, which would be undefined
    // for it.
    if (!(blockLength < static_cast<float>(kMaxBlockSize) + 1.0f))
        return fail(Join("the block size ", std::to_string(blockLength), " exceeds ", std::to_string(kMaxBlockSize),
                         " samples"));
    ctx.n = static_cast<int>(blockLength);
    // The worker keeps the fraction that the nodes lose: at 256 Hz it holds 25.6 while ctx.n is
    // 25.
    worker.blockLength = blockLength;

    try {
        if (worker.postfix.empty()) {
            // An empty formula is no failure: onInputRate is still called for it.
            worker.root = std::make_unique<COVoid>(ctx);
        } else {
            Builder builder(worker, ctx);
            worker.root = builder.Build(worker.postfix);
        }
    } catch (const BuildFailure& e) {
        return fail(e.reason);
    } catch (const std::bad_alloc&) {
        // This handler must stand ahead of the one for its base class. Unwinding has already freed
        // the half-built nodes when fail allocates the COVoid.
        return fail("out of memory while building the formula's nodes");
    } catch (const std::exception& e) {
        return fail(Join("the formula could not be built: ", e.what()));
    }

    // The rate passed is that of the whole-sample block, not the channel's own: 256 Hz gives 250,
    // the same formula rate COText works out from n.
    if (worker.onInputRate) worker.onInputRate(slot, fastestChannel, 10 * ctx.n);
    return status;
}

}  // namespace lyr::formula
