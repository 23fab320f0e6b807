// Which failures of the first connect a pause may mend, by their kind.

#include "job/ConnectFailure.h"

#include <FtpClient.h>
#include <SftpErrors.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(ConnectFailure, OnlyWhatMendsItselfIsTriedAgain)
{
    const struct {
        const char* name;
        std::function<void()> fail;
        bool mends;
    } cases[] = {
        {"refused", [] { throw ESockError("Connection Failed"); }, true},
        {"timed out", [] { throw ESockError("Connection Timed Out"); }, true},
        {"no reply", [] { throw ESockError("Reply Timed Out"); }, true},
        {"lookup failed for now", [] { throw ESockError("Host Lookup Failed: Temporary failure in name resolution"); }, true},
        {"TLS handshake cut off", [] { throw ESockError("TLS handshake failed: the connection closed"); }, true},
        {"SSH handshake cut off", [] { throw ESockError("SSH handshake: Socket error: Connection reset by peer"); }, true},
        {"421 greeting, then gone", [] { throw FTPException("421 Disconnected"); }, true},
        {"430 to the login", [] { throw FTPException("430 Try again later\r\n"); }, true},
        {"530 login refused", [] { throw FTPException("530 Login incorrect.\r\n"); }, false},
        {"reply without a code", [] { throw FTPException("Hello\r\n"); }, false},
        {"no such name", [] { throw EHostNotFound("Null Remote Address"); }, false},
        {"certificate not trusted", [] { throw ETlsTrustError("Certificate not trusted: self-signed certificate"); }, false},
        {"SSH login refused", [] { throw ESftpError("Login refused: wrong user name or password for bob"); }, false},
        {"host key not known", [] { throw EHostKeyError("Host key of [127.0.0.1]:2222 is not known"); }, false},
        {"AUTH TLS refused", [] { throw Exception("AUTH TLS refused: 534 No"); }, false},
        {"a local file", [] { throw EFileError(EACCES, "/data/key"); }, false},
        {"not of the system", [] { throw std::bad_alloc(); }, false},
    };
    for (const auto& c : cases) {
        try {
            c.fail();
        } catch (const std::exception& E) {
            EXPECT_EQ(MayMendByRetry(E), c.mends) << c.name;
        }
    }
}

} // namespace
