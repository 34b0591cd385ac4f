// Figures of the signed formats: what one "remote_verify" costs (journals re-verify every
// statement on each load), signing one statement, and one TOTP check across its window.

#include "security/crypto/certificates.h"
#include "security/crypto/directory.h"
#include "security/crypto/keys.h"
#include "security/crypto/statements.h"
#include "security/crypto/totp.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quorvane;
using namespace quorvane::crypto;

// Measures signing, verification and one-time code matching on fixed inputs with freshly generated
// keys. Each benchmark prepares its keys or secret before its loop, so generating them stays out
// of the figures. The verify and sign cases share one fixture, whose certificate and claims both
// carry this origin, the same one handed to the verification calls.
const QString kOrigin = QStringLiteral("https://server.example");

// Members initialise in declaration order: the certificate reads the root key, identity and device
// key, so it must stay below them.
struct Signer {
    SigningKey root = SigningKey::generate();
    SigningKey device = SigningKey::generate();
    PublicIdentity identity = PublicIdentity::fromKeys(root.publicKey(), SigningKey::generate().publicKey());
    QString certificate = issueCertificate(root, identity, QStringLiteral("d1"), kOrigin, device.publicKey(), QString(),
                                           1700000000, 1700000000 + kCertificateLifetimeSeconds);

    StatementClaims claims() const
    {
        // The 2000-character ciphertext makes up most of the payload, so changing its length
        // shifts both the signing and verifying figures.
        JsonObject data{{QStringLiteral("scopeId"), QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90")},
                        {QStringLiteral("id"), QStringLiteral("9e107d9d372bb6826bd81d3542a419d6")},
                        {QStringLiteral("ciphertext"), QString(2000, QLatin1Char('A'))}};
        // The two times fall 100 and 700 seconds after the certificate's start.
        return StatementClaims{identity.identityId, QStringLiteral("d1"), kOrigin, 1700000100, 1700000700,
                               QStringLiteral("op-1"), QStringLiteral("resource.write"), data};
    }
};

void verifyStatementWithCertificate(benchmark::State& state)
{
    const Signer signer;
    const QString proof = signStatement(signer.device, signer.claims());
    for (auto _ : state) {
        // Binding the root key and checking the certificate are repeated inside the loop, so the
        // figure covers the whole chain, not just the statement's signature.
        const PublicIdentity identity = bindRootKey(signer.identity.identityId, signer.identity.text);
        const DeviceCertificate certificate = verifyCertificate(signer.certificate, identity, kOrigin);
        benchmark::DoNotOptimize(verifyStatement(proof, certificate, kOrigin, QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90")));
    }
}
BENCHMARK(verifyStatementWithCertificate)->Unit(benchmark::kMicrosecond);

void signOneStatement(benchmark::State& state)
{
    const Signer signer;
    // Built once, so assembling the JSON is not timed.
    const StatementClaims claims = signer.claims();
    for (auto _ : state)
        benchmark::DoNotOptimize(signStatement(signer.device, claims));
}
BENCHMARK(signOneStatement)->Unit(benchmark::kMicrosecond);

void checkTotpWindow(benchmark::State& state)
{
    // With a random secret, the fixed code matches only by rare chance.
    const QByteArray secret = generateTotpSecret();
    for (auto _ : state)
        benchmark::DoNotOptimize(matchTotp(secret, QStringLiteral("000000"), 1700000000));
}
BENCHMARK(checkTotpWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
