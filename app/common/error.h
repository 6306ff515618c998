// Error values that wrap their cause, and a result that holds either a value or an error.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

// An error message, possibly wrapping the error that caused it. The full message of a wrapped
// error reads "context: cause"; the cause stays reachable for callers that test for it.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : mMessage(std::move(message)) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // "context: cause", keeping the cause as this error's cause.
    static Error wrap(std::string context, const Error& cause) {
        Error e(context + ": " + cause.message());
        e.mCause = std::make_shared<Error>(cause);
        return e;
    }

    const std::string& message() const { return mMessage; }
    const Error* cause() const { return mCause.get(); }

    // True when this error or any error it wraps has exactly this message.
    bool is(std::string_view message) const {
        for (const Error* e = this; e; e = e->cause())
            if (e->mMessage == message) return true;
        return false;
    }

private:
    std::string mMessage;
    std::shared_ptr<const Error> mCause;
};

// Either a value or an error. `Result<>` carries only success or an error.
template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : mState(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : mState(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return mState.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(mState); }
    const T& value() const& { return std::get<0>(mState); }
    T&& value() && { return std::get<0>(std::move(mState)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Error& error() const { return std::get<1>(mState); }

private:
    std::variant<T, Error> mState;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : mError(std::move(error)) {}

    bool ok() const { return !mError.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *mError; }

private:
    std::optional<Error> mError;
};

using Status = Result<void>;

} // namespace common
