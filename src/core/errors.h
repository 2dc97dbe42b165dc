#pragma once
// The program's error kinds. Every message is the Portuguese text shown to
// the user unchanged; secrets never appear in one.
#include <stdexcept>
#include <string>

namespace pelk {

class PelkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No usable authorisation is saved and an interactive sign-in was not allowed
// (or failed): the user must connect the account again.
class AuthenticationRequired : public PelkError {
public:
    using PelkError::PelkError;
};

// A transfer stopped on purpose (pause or cancel read between pieces).
class TransferInterrupted : public PelkError {
public:
    using PelkError::PelkError;
};

class UpdateError : public PelkError {
public:
    using PelkError::PelkError;
};

// A failure answered by the Drive service after the retries ran out.
class DriveApiError : public PelkError {
public:
    DriveApiError(int status, std::string reason, const std::string& message)
        : PelkError(message), status_(status), reason_(std::move(reason)) {}
    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    int status_;
    std::string reason_;
};

}  // namespace pelk
