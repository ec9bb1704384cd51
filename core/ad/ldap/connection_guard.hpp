#pragma once
// ConnectionGuard: libldap's connection callbacks for one provider's handle, with three jobs.
//
// 1. It bounds the TLS part of the connect. The provider makes the TCP connection itself, within
//    the connect's deadline (tcp_connect.hpp), and hands the socket to libldap, which does not
//    bound the TLS handshake (with a network time-out set it even spins on the non-blocking
//    socket). So the handshake blocks, and a watchdog thread shuts the socket down when the
//    connect's deadline passes; the handshake then fails at once.
// 2. It keeps the connection the one the connect made. libldap opens a connection by itself
//    whenever a request finds its handle without one; such a connection would be neither bound
//    nor (after StartTLS or a sealing bind) protected. The guard refuses every connection that
//    libldap would open, so that a lost connection stays lost and every later request fails,
//    whatever libldap's reconnection rules are.
// 3. It tells whether the server has closed the connection, without a request: the kernel has
//    seen the end of the TCP stream (the server's FIN, or a reset) on the connection's socket. A
//    server closes idle connections by itself (Active Directory after 15 minutes, slapd's
//    idletimeout), and a stopped or restarted server closes them all; nothing of that reaches
//    libldap until it next reads. The look is beneath TLS and the SASL security layer, so it is the
//    same for every transport, sends nothing (the server's idle timer is not reset) and never
//    waits. A server that went without a word (a cable pulled, a host switched off) is not seen
//    here: only a request's time limit finds that.
//
// Threads: the callbacks run on whichever thread libldap connects on; all state is under the
// guard's mutex. The guard must outlive every handle it is installed on.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ad/ldap/client.hpp"

namespace vexa::core::ad::ldap {

class ConnectionGuard {
 public:
  ConnectionGuard();
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Registers the callbacks on the handle (and so on every copy of it).
  ClientResult<void> install(LDAP* ld);
  // The handle's connection: the socket `fd` that the provider connected and handed to libldap.
  void adopt(int fd);
  // Starts the watchdog for a connect that must be done by `deadline`.
  void arm(Deadline deadline);
  // The connect is over: stops the watchdog, which no longer touches the socket.
  void settle();

  // Whether the watchdog shut the connection down.
  bool fired() const;

  // Whether the server has ended the connection (see 3 above): the socket shows the end of the
  // stream, a reset, or is no longer open. False once libldap has closed the socket itself
  // (whichever request found the connection gone has said so).
  bool server_closed() const;

 private:
  static int on_add(LDAP* ld, Sockbuf* sb, LDAPURLDesc* url, sockaddr* address, ldap_conncb* context);
  static void on_del(LDAP* ld, Sockbuf* sb, ldap_conncb* context);
  void watch(Deadline deadline);

  ldap_conncb callbacks_{};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;      // the socket being set up, while libldap owns it (the watchdog's)
  int socket_ = -1;  // the connection's socket until libldap closes it
  bool settled_ = false;
  bool fired_ = false;
  std::thread watchdog_;
};

}  // namespace vexa::core::ad::ldap
