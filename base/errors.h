#pragma once

#include <exception>
#include <string>

namespace tovira::base {

// Root of every failure this system raises. `what()` is the printed form that log lines and the
// runtime error texts rely on ("Bad state: ...", "Exception: ..."), `message()` the bare text.
class Error : public std::exception {
public:
  const char* what() const noexcept override { return printed_.c_str(); }
  const std::string& message() const noexcept { return message_; }

protected:
  Error(std::string message, std::string printed)
      : message_(std::move(message)), printed_(std::move(printed)) {}

private:
  std::string message_;
  std::string printed_;
};

// An operation's precondition failed; the usual failure of response checks.
class StateError : public Error {
public:
  explicit StateError(std::string message) : Error(message, "Bad state: " + message) {}

protected:
  StateError(std::string message, std::string printed)
      : Error(std::move(message), std::move(printed)) {}
};

// Text or bytes without the expected form (Base64, ISO-8601 time, UTF-8, JSON, a malformed
// record). Also a state error, so callers that only tell state errors apart still catch it; its
// printed form names the kind.
class FormatError : public StateError {
public:
  explicit FormatError(std::string message) : StateError(message, "FormatException: " + message) {}
};

// A plain failure with an English message.
class Exception : public Error {
public:
  explicit Exception(std::string message) : Error(message, "Exception: " + message) {}
};

// An argument was refused; `name` is the argument's name.
class ArgumentError : public Error {
public:
  ArgumentError(std::string name, std::string message)
      : Error(message, "Invalid argument (" + name + "): " + message), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

private:
  std::string name_;
};

// An asynchronous operation did not complete in time. Recognised by type, and its printed form
// names the kind so a text-only check finds it too.
class TimeoutError : public Error {
public:
  explicit TimeoutError(long long milliseconds)
      : Error("Future not completed",
              "TimeoutException after " + durationText(milliseconds) + ": Future not completed"),
        milliseconds_(milliseconds) {}
  long long milliseconds() const noexcept { return milliseconds_; }

private:
  static std::string durationText(long long ms);
  long long milliseconds_;
};

// The caller aborted the operation (a GCancellable fired).
class CancelledError : public Error {
public:
  CancelledError() : Error("Operation was cancelled", "Cancelled: Operation was cancelled") {}
};

// A failure of the HTTP client; `socket` marks a connection that could not be made or broke,
// with the operating system's error code when known (0 otherwise).
class ClientException : public Error {
public:
  ClientException(std::string message, bool socket = false, int osError = 0)
      : Error(message,
              std::string(socket ? "ClientException with SocketException: " : "ClientException: ") +
                  message),
        socket_(socket), osError_(osError) {}
  bool socketFailure() const noexcept { return socket_; }
  int osError() const noexcept { return osError_; }

private:
  bool socket_;
  int osError_;
};

// A TLS failure other than a failed handshake, such as a rejected certificate.
class TlsException : public Error {
public:
  explicit TlsException(std::string message) : Error(message, "TlsException: " + message) {}

protected:
  TlsException(std::string message, std::string printed)
      : Error(std::move(message), std::move(printed)) {}
};

// The TLS handshake itself failed (the peer broke off or did not speak TLS); worth one retry,
// unlike a rejected certificate.
class HandshakeException : public TlsException {
public:
  explicit HandshakeException(std::string message)
      : TlsException(message, "HandshakeException: " + message) {}
};

// A socket failure, with the operating system's error code when known (0 otherwise).
class SocketException : public Error {
public:
  SocketException(std::string message, int osError = 0)
      : Error(message, "SocketException: " + message), osError_(osError) {}
  int osError() const noexcept { return osError_; }

private:
  int osError_;
};

// A file-system call failed: what we tried, on which path, and the operating system's error code
// (0 when the failure was ours, such as a file of the wrong kind).
class FileSystemError : public Error {
public:
  FileSystemError(std::string message, std::string path, int osError = 0)
      : Error(message, printedForm("FileSystemException", message, path, osError)),
        path_(std::move(path)), osError_(osError) {}
  const std::string& path() const noexcept { return path_; }
  int osError() const noexcept { return osError_; }

private:
  static std::string printedForm(const char* kind, const std::string& message,
                                 const std::string& path, int osError);
  std::string path_;
  int osError_;
};

// A program could not be started (not found, not executable, no resources).
class ProcessError : public Error {
public:
  ProcessError(std::string message, std::string executable, int osError = 0)
      : Error(message, "ProcessException: " + message + ", command = '" + executable + "'"),
        executable_(std::move(executable)), osError_(osError) {}
  const std::string& executable() const noexcept { return executable_; }
  int osError() const noexcept { return osError_; }

private:
  std::string executable_;
  int osError_;
};

// A GLib error that crossed the C boundary, with its domain and code kept for callers that
// must tell kinds apart (TLS, refused connection, not found).
class GioError : public Error {
public:
  GioError(unsigned domain, int code, std::string message)
      : Error(message, message), domain_(domain), code_(code) {}
  unsigned domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }

private:
  unsigned domain_;
  int code_;
};

// Printed form of any exception: `what()` of standard exceptions, a fixed text otherwise.
std::string describeException(std::exception_ptr error);

} // namespace tovira::base
