// Figures of the security library's costly steps: the release build's master password hash and
// sealing and opening one 1 MiB chunk of local data.

#include "security/crypto/key_schedule.h"
#include "security/crypto/local_envelope.h"
#include "security/crypto/password_hash.h"

#include <benchmark/benchmark.h>

namespace {

using quorvane::crypto::SecretBytes;

void passwordHashStrong(benchmark::State& state)
{
    const SecretBytes password = SecretBytes::random(20);
    const QByteArray salt = SecretBytes::random(quorvane::crypto::kPasswordSaltBytes).toByteArray();
    for (auto _ : state)
        benchmark::DoNotOptimize(quorvane::crypto::hashPassword(password, salt, quorvane::crypto::strongPasswordHashParams()));
}
BENCHMARK(passwordHashStrong)->Unit(benchmark::kMillisecond)->Iterations(3);

void sealAndOpenChunk(benchmark::State& state)
{
    const SecretBytes key = SecretBytes::random(32);
    const QByteArray context("zr/local-chunks/v1/ctx/id/chunk/0/1");
    // A 1 MiB chunk reaches the library as 1,398,104 characters of base64.
    const SecretBytes plaintext = SecretBytes::random(1398104);
    for (auto _ : state) {
        const quorvane::JsonObject envelope = quorvane::crypto::sealLocalEnvelope(key, context, plaintext);
        benchmark::DoNotOptimize(quorvane::crypto::openLocalEnvelope(key, context, envelope));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plaintext.size()));
}
BENCHMARK(sealAndOpenChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
