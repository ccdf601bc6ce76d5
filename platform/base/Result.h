#pragma once
// The error type of the project's own layers: a value or an Error, never both. The interfaces
// that other programs and modules rely on keep their numeric results; everything between them
// returns Result<T> (or Status for operations without a value) so that every failure carries a
// code, where it happened and why, and cannot be ignored by accident ([[nodiscard]]).

#include <string>
#include <utility>
#include <variant>

namespace lyr {

enum class ErrorCode {
    InvalidArgument,  // a value outside its range or of the wrong form
    NotFound,         // a file, channel, key or peer that does not exist
    Io,               // reading or writing a file or socket failed
    Format,           // input that does not follow its format
    Busy,             // the resource is held by someone else
    Timeout,          // a peer did not answer in time
    Refused,          // the peer or the caller is not allowed
    Closed,           // the connection or the object has ended
    Internal,         // a broken invariant
};

struct Error {
    ErrorCode code = ErrorCode::Internal;
    std::string reason;  // complete sentence fragment naming the bad input, for messages
    long position = -1;  // character, byte or line where it applies; -1 when it does not

    Error() = default;
    Error(ErrorCode c, std::string why, long pos = -1) : code(c), reason(std::move(why)), position(pos) {}
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

// Result of an operation without a value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return m_error; }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace lyr
