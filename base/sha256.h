#pragma once
// SHA-256 of bytes: through OpenSSL where the program has it, which uses the processor's SHA
// instructions and hashes a proof about four times as fast as libsodium; through libsodium (about
// twice as fast as Qt's own) on Windows, where the program carries no OpenSSL. Every listed item's
// proof, every stored part and every fragment of a large answer is hashed. Any thread.

#include <QByteArray>
#include <QByteArrayView>

namespace quorvane {

// The 32-byte digest of `bytes`.
QByteArray sha256(QByteArrayView bytes);

// A digest of bytes fed in pieces; the same as sha256() of the pieces joined.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(QByteArrayView bytes);
    // The digest; the object is not to be fed afterwards.
    QByteArray result();

private:
    alignas(16) unsigned char m_state[128];
};

}  // namespace quorvane
