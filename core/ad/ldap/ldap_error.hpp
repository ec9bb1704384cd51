#pragma once
// LdapFailure: what went wrong in one exchange with the LDAP client, and ldap_error_text, the text
// the program shows for it.
//
// A failure either carries an LDAP result (the server answered with a non-zero result code and a
// diagnostic text) or is a failure of the client itself, of one of the kinds below; the detail of
// a client failure is the underlying library's own message. Plain values, usable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::core::ad::ldap {

class LdapFailure {
 public:
  enum class Kind : std::uint8_t {
    Result,          // the server's LDAP result: code + diagnostic text
    Io,              // socket or network failure
    OpSend,          // the connection ended before a request could be sent
    ResultRecv,      // the connection ended before the answer arrived
    IdScrubSend,     // the connection ended while a timed-out request was being cleaned up
    Timeout,         // the time limit ran out
    UrlParse,        // the server text does not make a valid URL
    Tls,             // TLS handshake or certificate failure
    Gssapi,          // Kerberos failure during the integrated sign-in
    NoToken,         // the server sent no token during the integrated sign-in
    PrematureEnd,    // a search ended without its final result
    AdapterInit,     // a search control could not be set up
    Utf8,            // text from the server that is not valid UTF-8
  };

  static LdapFailure result(int code, std::string diagnostic) {
    return LdapFailure(Kind::Result, code, std::move(diagnostic));
  }
  static LdapFailure io(std::string detail) { return LdapFailure(Kind::Io, 0, std::move(detail)); }
  static LdapFailure op_send(std::string detail) { return LdapFailure(Kind::OpSend, 0, std::move(detail)); }
  static LdapFailure result_recv(std::string detail) { return LdapFailure(Kind::ResultRecv, 0, std::move(detail)); }
  static LdapFailure id_scrub_send(std::string detail) {
    return LdapFailure(Kind::IdScrubSend, 0, std::move(detail));
  }
  static LdapFailure timeout() { return LdapFailure(Kind::Timeout, 0, "deadline has elapsed"); }
  static LdapFailure url_parse(std::string detail) { return LdapFailure(Kind::UrlParse, 0, std::move(detail)); }
  static LdapFailure tls(std::string detail) { return LdapFailure(Kind::Tls, 0, std::move(detail)); }
  static LdapFailure gssapi(std::string detail) { return LdapFailure(Kind::Gssapi, 0, std::move(detail)); }
  static LdapFailure no_token() { return LdapFailure(Kind::NoToken, 0, {}); }
  static LdapFailure premature_end() { return LdapFailure(Kind::PrematureEnd, 0, {}); }
  static LdapFailure adapter_init(std::string detail) {
    return LdapFailure(Kind::AdapterInit, 0, std::move(detail));
  }
  static LdapFailure utf8() { return LdapFailure(Kind::Utf8, 0, {}); }

  // The same failure, marked as one after which the client holds no connection any more: the
  // server closed or reset it, or the client dropped it (see connection_gone).
  LdapFailure with_connection_gone() && {
    connection_gone_ = true;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The LDAP result code; 0 for client failures.
  int code() const { return code_; }
  // The client reported its connection down (LDAP_SERVER_DOWN, or LDAP_CONNECT_ERROR when it could
  // not open one in its place): on a connection that was established, the server has closed it.
  // A result that the server sent is never this.
  bool connection_gone() const { return connection_gone_; }
  // The diagnostic text of a result as received, or the library's message of a client failure.
  const std::string& detail() const { return detail_; }

  bool operator==(const LdapFailure&) const = default;

 private:
  LdapFailure(Kind kind, int code, std::string detail) : kind_(kind), code_(code), detail_(std::move(detail)) {}

  Kind kind_;
  int code_;
  std::string detail_;
  bool connection_gone_ = false;
};

// The text of a failure:
//   a result: "LDAP result code 49" when the diagnostic text is empty as received, else
//             "LDAP result code 49: <diagnostic trimmed of white space>";
//   a client failure: "I/O error: ...", "op send error: ...", "result recv error: ...",
//             "id scrub send error: ...", "timeout: deadline has elapsed", "url parse error: ...",
//             "TLS error: ...", "GSSAPI operation error: ...", "no token received from acceptor",
//             "premature end of search stream", "adapter init error: ...", "utf8 decoding error".
std::string ldap_error_text(const LdapFailure& failure);

}  // namespace vexa::core::ad::ldap
