// Starts one test server for manual runs: prints its origin and port, writes the per-run CA to
// ca.pem in the working directory, and serves until interrupted.

#include "tests/server/test_server.h"

#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    zrtest::ServerOptions options;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--setup-token") == 0 && index + 1 < argc) {
            options.setup = zrtest::SetupState::FreshToken;
            options.bootstrapToken = QString::fromLocal8Bit(argv[++index]);
        } else if (std::strcmp(argv[index], "--setup-open") == 0) {
            options.setup = zrtest::SetupState::FreshOpen;
        } else {
            std::fprintf(stderr, "usage: %s [--setup-token TOKEN | --setup-open]\n", argv[0]);
            return 2;
        }
    }
    zrtest::TestServer server(options);
    try {
        server.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    QFile ca(QStringLiteral("ca.pem"));
    if (!ca.open(QIODevice::WriteOnly) || ca.write(server.caPem()) != server.caPem().size()) {
        std::fprintf(stderr, "cannot write ca.pem\n");
        return 1;
    }
    ca.close();
    std::printf("ORIGIN %s\nPORT %u\n", server.origin().toUtf8().constData(), server.port());
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!g_stop)
        pause();
    server.stop();
    return 0;
}
