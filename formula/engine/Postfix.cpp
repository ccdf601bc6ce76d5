// Blank removal and the conversion of a formula text into its postfix token string: a
// shunting-yard pass over the lexer's tokens with an operand counter, one nested pass per
// function argument.
//
// Limits, enforced here so that the tree builder never meets a string it cannot hold:
// - every nesting level (the whole text, each function argument) has its own operator stack of
//   at most 100 entries; a text that would push a 101st is refused;
// - the postfix string is checked as the tree builder will run it: every operand pushes one
//   pending node, every operator or function replaces its operands by one; a string that would
//   ever hold more than 50 pending nodes is refused.
// Refusals are reported like every other failure, as "error" with a position and a reason.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/Lexer.h"

namespace lyr::formula {
namespace {

constexpr std::size_t kMaxTextLength = 999;
constexpr std::size_t kOperatorStackCapacity = 100;
constexpr char16_t kError[] = u"error";

int Priority(char16_t op) {
    switch (op) {
        case u'+':
        case u'-': return 1;
        case u'*':
        case u'/':
        case u'%': return 2;
        case u'^':
        case u'!':
        case u'|': return 3;
        default: return 0;  // '('
    }
}

bool IsPrefix(char16_t op) { return op == u'!' || op == u'|'; }

std::string Quote(std::u16string_view text) {
    std::string quoted(1, '\'');
    quoted += ToUtf8(text);
    quoted += '\'';
    return quoted;
}

// True when `path` names a regular file that this process may read. Opened without blocking
// (a named pipe would otherwise hold the caller) and closed again at once.
bool IsReadableFile(std::u16string_view path) {
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return false;
    const std::string name = ToUtf8(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// The arguments that must be a file argument token (a quoted ".dtn" name and "[digit]"); every
// other argument of every function is an ordinary expression.
struct FileSlot {
    std::u16string_view function;
    std::size_t argument;  // from 0
};
constexpr FileSlot kFileSlots[] = {{u"firafch", 1}};

bool IsFileSlot(const FunctionEntry& fn, std::size_t index) {
    return std::any_of(std::begin(kFileSlots), std::end(kFileSlots),
                       [&](const FileSlot& s) { return s.function == fn.name && s.argument == index; });
}

struct PendingOperator {
    char16_t symbol;
    std::size_t position;
};

class Conversion {
public:
    Conversion(std::u16string_view text, CFormulaDictionary& dictionary) : m_text(text), m_dictionary(dictionary) {
        m_operators.reserve(kOperatorStackCapacity);
    }

    bool Run() {
        if (m_text.empty()) return Fail(0, "empty formula");
        return Expression(0, m_text.size());
    }

    std::u16string& Output() { return m_out; }
    const ConversionError& Error() const { return m_error; }

private:
    bool Fail(std::size_t position, std::string reason) {
        m_error.position = position;
        m_error.reason = std::move(reason);
        return false;
    }

    bool EmitOperand(std::size_t position, std::u16string_view token) {
        if (++m_depth > kMaxPendingNodes)
            return Fail(position, "formula needs more than " + std::to_string(kMaxPendingNodes) + " pending operands");
        m_out.append(token);
        m_out += u' ';
        return true;
    }

    // An operator or function takes `arity` pending nodes and leaves one.
    void EmitOperator(std::u16string_view token, int arity) {
        m_depth = std::max(m_depth - arity, 0) + 1;
        m_out.append(token);
        m_out += u' ';
    }

    // Pops the operator on top of this level's stack to the output.
    void PopOperator(int& operandCount) {
        const char16_t op = m_operators.back().symbol;
        m_operators.pop_back();
        const bool prefix = IsPrefix(op);
        EmitOperator(std::u16string_view(&op, 1), prefix ? 1 : 2);
        if (!prefix) --operandCount;
    }

    bool Push(char16_t symbol, std::size_t position, std::size_t base) {
        if (m_operators.size() - base >= kOperatorStackCapacity)
            return Fail(position, "more than 100 pending operators");
        m_operators.push_back({symbol, position});
        return true;
    }

    bool Reference(const Token& t) {
        const std::u16string_view token = m_text.substr(t.begin, t.end - t.begin);
        const std::u16string_view name = token.substr(1, token.size() - 2);
        bool found = false;
        for (int i = 0; i < m_dictionary.channelCount; ++i) {
            ChannelEntry& ch = m_dictionary.channels[static_cast<std::size_t>(i)];
            if (ch.name == name) {
                ch.used = true;
                found = true;
            }
        }
        if (!found && !m_dictionary.FindConstant(name))
            return Fail(t.begin, "unknown channel or constant " + Quote(token));
        return EmitOperand(t.begin, token);
    }

    bool FileArgument(const Token& t) {
        const std::u16string_view path = m_text.substr(t.begin + 1, t.pathEnd - t.begin - 1);
        if (path.find(u".dtn") == std::u16string_view::npos)
            return Fail(t.begin, "file argument " + Quote(path) + " is not a .dtn file");
        if (!IsReadableFile(path)) return Fail(t.begin, "file " + Quote(path) + " cannot be opened for reading");
        return EmitOperand(t.begin, m_text.substr(t.begin, t.end - t.begin));
    }

    // Converts m_text[begin, end) and appends it to the output; the tokens see nothing beyond `end`.
    bool Expression(std::size_t begin, std::size_t end) {
        const std::u16string_view text = m_text.substr(0, end);
        const std::size_t base = m_operators.size();
        int operandCount = 0;
        std::size_t adjacentAt = end;  // first operand that directly follows an operand, for the message
        bool afterOperand = false;
        bool sawOperand = false;
        std::size_t pos = begin;
        while (pos < end) {
            const Token t = NextToken(text, pos);
            bool operand = false;
            switch (t.kind) {
                case TokenKind::Reference:
                    if (!Reference(t)) return false;
                    operand = true;
                    break;
                case TokenKind::FileArgument:
                    if (!FileArgument(t)) return false;
                    operand = true;
                    break;
                case TokenKind::Number:
                    if (!EmitOperand(t.begin, text.substr(t.begin, t.end - t.begin))) return false;
                    operand = true;
                    break;
                case TokenKind::FunctionName: {
                    std::size_t next = 0;
                    if (!Call(t, end, next)) return false;
                    operand = true;
                    pos = next;
                    break;
                }
                case TokenKind::LeftParen:
                    if (!Push(u'(', t.begin, base)) return false;
                    break;
                case TokenKind::RightParen:
                    while (m_operators.size() > base && m_operators.back().symbol != u'(') PopOperator(operandCount);
                    if (m_operators.size() == base) return Fail(t.begin, "')' without a matching '('");
                    m_operators.pop_back();
                    break;
                case TokenKind::Operator: {
                    const char16_t op = text[t.begin];
                    if (operandCount == 0 && !IsPrefix(op))
                        return Fail(t.begin,
                                    std::string("operator '") + static_cast<char>(op) + "' without a left operand");
                    while (m_operators.size() > base && Priority(m_operators.back().symbol) >= Priority(op))
                        PopOperator(operandCount);
                    if (!Push(op, t.begin, base)) return false;
                    break;
                }
                case TokenKind::Comma: return Fail(t.begin, "',' outside the arguments of a function call");
                case TokenKind::Invalid: return Fail(t.end, t.reason);
                case TokenKind::End: return Fail(pos, "unexpected end of formula");
            }
            if (operand) {
                ++operandCount;
                sawOperand = true;
                if (afterOperand && adjacentAt == end) adjacentAt = t.begin;
            }
            afterOperand = operand || t.kind == TokenKind::RightParen;
            if (t.kind != TokenKind::FunctionName) pos = t.end;
        }
        while (m_operators.size() > base) {
            if (m_operators.back().symbol == u'(')
                return Fail(m_operators.back().position, "'(' without a matching ')'");
            PopOperator(operandCount);
        }
        if (operandCount <= 0)
            return sawOperand ? Fail(end, "an operator lacks an operand")
                              : Fail(begin, "expression without an operand");
        if (operandCount != 1) return Fail(adjacentAt, "operands without an operator between them");
        return true;
    }

    // A function call whose name token is `t`; its arguments lie within [t.end, end). On
    // success `next` is the position after the closing ')'.
    bool Call(const Token& t, std::size_t end, std::size_t& next) {
        const std::u16string_view text = m_text.substr(0, end);
        const std::u16string_view written = text.substr(t.begin, t.end - t.begin);
        const FunctionEntry* fn = m_dictionary.FindFunction(ToLower(written));
        if (!fn) return Fail(t.begin, "unknown function " + Quote(written));

        int args = 0;
        int depth = 0;
        std::size_t argBegin = t.end + 1;
        std::size_t pos = t.end;
        for (;;) {
            const Token a = NextToken(text, pos);
            bool argEnds = false;
            switch (a.kind) {
                case TokenKind::LeftParen: ++depth; break;
                case TokenKind::RightParen: argEnds = --depth == 0; break;
                case TokenKind::Comma: argEnds = depth == 1; break;
                case TokenKind::Invalid: return Fail(a.end, a.reason);
                case TokenKind::End: return Fail(end, "call of " + Quote(fn->name) + " without a closing ')'");
                default: break;
            }
            if (argEnds) {
                if (a.begin == argBegin)
                    return Fail(a.begin, args == 0 && a.kind == TokenKind::RightParen
                                             ? "call of " + Quote(fn->name) + " without arguments"
                                             : "empty argument in the call of " + Quote(fn->name));
                if (IsFileSlot(*fn, static_cast<std::size_t>(args))) {
                    const Token f = NextToken(text.substr(0, a.begin), argBegin);
                    if (f.kind != TokenKind::FileArgument || f.end != a.begin)
                        return Fail(argBegin, "argument " + std::to_string(args + 1) + " of " + Quote(fn->name) +
                                                  " must be a quoted .dtn file name followed by [digit]");
                }
                if (!Expression(argBegin, a.begin)) return false;
                ++args;
                argBegin = a.end;
                if (a.kind == TokenKind::RightParen) {
                    next = a.end;
                    break;
                }
            }
            pos = a.end;  // a function name ends at its '(', which the next token counts
        }

        int arity = args;
        if (fn->argCount == CFormulaDictionary::kVariadic) {
            if (args < 2 || args % 2 != 0)
                return Fail(t.begin, Quote(fn->name) + " takes an even number of arguments, at least 2, not " +
                                         std::to_string(args));
            const std::u16string count = FromUtf8(std::to_string(args));
            if (!EmitOperand(t.begin, count)) return false;
            ++arity;
        } else if (args != fn->argCount) {
            return Fail(t.begin, Quote(fn->name) + " takes " + std::to_string(fn->argCount) + " argument" +
                                     (fn->argCount == 1 ? "" : "s") + ", not " + std::to_string(args));
        }
        EmitOperator(fn->name, arity);
        return true;
    }

    std::u16string_view m_text;
    CFormulaDictionary& m_dictionary;
    std::u16string m_out;
    // The operator stacks of all nesting levels, one above the other; each level only touches
    // the entries above the size it found on entry, at most 100 of them.
    std::vector<PendingOperator> m_operators;
    int m_depth = 0;  // pending nodes the tree builder holds after reading the output so far
    ConversionError m_error;
};

}  // namespace

std::u16string RemoveBlanks(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u'<' || c == u'"') {
            // Copied as it stands up to and including the closing character (tabs excepted).
            const std::size_t close = text.find(c == u'<' ? u'>' : u'"', i + 1);
            const std::size_t stop = close == std::u16string_view::npos ? text.size() : close + 1;
            for (; i < stop; ++i)
                if (text[i] != u'\t') out += text[i];
            continue;
        }
        if (c != u' ' && c != u'\t') out += c;
        ++i;
    }
    return out;
}

std::u16string ConvertToPostfix(std::u16string_view text, CFormulaDictionary& dictionary, ConversionError* error) {
    Conversion conversion(text.substr(0, std::min(text.size(), kMaxTextLength)), dictionary);
    if (!conversion.Run()) {
        if (error) *error = conversion.Error();
        return kError;
    }
    return std::move(conversion.Output());
}

}  // namespace lyr::formula
