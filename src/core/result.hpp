// Operations return a value or an error string holding the final user text. Where a caller must
// act differently on "missing", "cannot be read" and "damaged", the error also carries that kind,
// so that refusing to write over what could not be read is one test of kind(), not of the text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace core {

enum class ErrorKind {
    Failed,      // anything else (the operation itself failed)
    NotFound,    // the file or item does not exist
    Unreadable,  // it exists but cannot be read now (no access, not a regular file, locked keyring)
    Damaged,     // it was read but does not parse as what it should hold
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Failed;
};

inline Error fail(std::string text, ErrorKind kind = ErrorKind::Failed) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const std::string& error() const { return std::get<1>(v_).text; }
    ErrorKind kind() const { return std::get<1>(v_).kind; }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : err_(std::move(e.text)), kind_(e.kind), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return err_; }
    ErrorKind kind() const { return kind_; }

private:
    std::string err_;
    ErrorKind kind_ = ErrorKind::Failed;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace core
