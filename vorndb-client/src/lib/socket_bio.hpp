// An OpenSSL BIO over a connected socket, used in place of OpenSSL's own socket BIO for two reasons: it sends
// with MSG_NOSIGNAL, so writing to a peer that went away gives EPIPE instead of killing the process with
// SIGPIPE; and it keeps the errno of its last failed call, which tells a time-out of SO_RCVTIMEO/SO_SNDTIMEO
// (EAGAIN) apart from a reset connection once OpenSSL has reported only "syscall failure". It also reads
// ahead: each receive takes whatever the socket holds (up to a TLS record and more), so that a record's
// header and body, which OpenSSL asks for one after the other, come with one system call. On request it
// polls a little before a receive blocks (ConnectOptions::spin_on_receive).
#pragma once

#include <openssl/bio.h>

namespace vorn::client {

// A new BIO that reads and writes `fd` and never closes it. Null when OpenSSL cannot allocate it.
BIO* make_socket_bio(int fd, bool spin_on_receive);

// errno of the BIO's last failed read or write since the last clear; 0 when none failed.
int socket_bio_last_errno(BIO* bio);
void socket_bio_clear_errno(BIO* bio);

}  // namespace vorn::client
