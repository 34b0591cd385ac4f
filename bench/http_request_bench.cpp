// The cost of one server request on a connection of its own, against the loopback test server:
// sequential GETs of a tiny answer and POSTs of a small body, each through a fresh client that
// is closed afterwards, as every request of the program goes. Beside them, the parts such a
// request is made of, each timed alone: making and dropping a client, a bare TLS handshake on a
// fresh socket with the same trust, and a bare TCP connection. Each figure comes with the
// processor time of the whole process (client and server threads), which the load of other
// programs on the machine changes far less than the wall time. Then GETs of answers the size of
// a vault listing page (157 KB) and of an authorization page (1.4 MB), read and decoded as the
// program reads them. Run from the build's bin folder:
//   build/bin/http_request_bench [--runs N]
#include "app/sync/http_client.h"
#include "app/sync/response_transport.h"
#include "bench/bench_timing.h"
#include "bench/request_floor.h"
#include "tests/server/test_server.h"
#include "tests/support/task_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

using namespace quorvane;

namespace {

QCoro::Task<> request(HttpClientFactory factory, QByteArray method, QUrl url, std::optional<QByteArray> body,
                      bool decode = false)
{
    const auto [status, bytes] = co_await bench::freshRequest(std::move(factory), std::move(method), std::move(url),
                                                              std::move(body));
    if (decode && !decodeAnswer(bytes).isObject())
        throw std::runtime_error("not an object");
    if (status == 0)
        throw std::runtime_error("no answer");
}

// A JSON object of about `size` bytes shaped like a listing page: items of ids and base64 texts.
QByteArray pageAnswer(qsizetype size)
{
    QByteArray out = "{\"items\":[";
    for (int item = 0; out.size() < size; ++item) {
        if (item > 0)
            out += ',';
        out += "{\"id\":\"item-" + QByteArray::number(item) + "\",\"revision\":" + QByteArray::number(item + 1)
            + ",\"sealed\":\"" + QByteArray(3000, 'A') + "\",\"signed\":\"" + QByteArray(800, 'b') + "\"}";
    }
    return out + "],\"hasMore\":false}";
}

// Runs the event loop from `start` until `socket` emits `done`, fails or ten seconds pass, then
// drops the connection; false unless `done` came.
template <typename Socket, typename Done, typename Start>
bool runUntil(Socket& socket, Done done, Start start)
{
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&socket, done, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, [&] { loop.quit(); });
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    start();
    loop.exec();
    socket.abort();
    return ok;
}

// One TCP connection to the server and its close, no TLS.
bool tcpConnect(const QString& host, quint16 port)
{
    QTcpSocket socket;
    return runUntil(socket, &QTcpSocket::connected, [&] { socket.connectToHost(host, port); });
}

// One full TLS handshake on a fresh socket that trusts only the test authority, then a close.
bool handshake(const QString& host, quint16 port, const QList<QSslCertificate>& authorities)
{
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(authorities);
    socket.setSslConfiguration(tls);
    return runUntil(socket, &QSslSocket::encrypted, [&] { socket.connectToHostEncrypted(host, port); });
}

// The processor time of the whole process, the server's threads included: the work a request
// costs, which other programs on the machine do not change as they change the wall time.
double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Wall and processor time of one step, each as its own figures.
struct Step {
    bench::Figures wall;
    bench::Figures cpu;
    QElapsedTimer timer;
    double cpuStart = 0;
    void start()
    {
        cpuStart = processCpuMs();
        timer.start();
    }
    void stop()
    {
        wall.add(timer);
        cpu.millis.push_back(processCpuMs() - cpuStart);
    }
    void print(const char* name, const char* samples) const
    {
        wall.print(name, 44, samples);
        cpu.print("  processor time, client and server", 44, samples);
    }
};

double median(std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    return millis.empty() ? 0.0 : millis[millis.size() / 2];
}

// A request's median against the bare handshake's, wall and processor time, measured in this run.
void printGoal(const char* name, const Step& request, const Step& handshake)
{
    const double wall = median(request.wall.millis) / median(handshake.wall.millis);
    const double cpu = median(request.cpu.millis) / median(handshake.cpu.millis);
    std::printf("goal %s at most 1.3x the bare TLS handshake: %.2fx wall, %.2fx processor time %s\n", name, wall, cpu,
                wall <= 1.3 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int runs = bench::runsArgument(argc, argv, 300);
    try {
        zrtest::TestServer server;
        server.start();
        const HttpClientFactory factory = trustingHttpClientFactory(server.caPem());
        const QUrl info(server.origin() + QStringLiteral("/v1/info"));
        const QUrl post(server.origin() + QStringLiteral("/v1/bench-echo"));
        const QByteArray payload(2048, 'x');
        const QList<QSslCertificate> authorities = QSslCertificate::fromData(server.caPem(), QSsl::Pem);

        // Warm-up: the first request loads the TLS library and the network plugins.
        test::waitFor(request(factory, "GET", info, std::nullopt));
        bench::settle();

        Step gets;
        Step posts;
        Step clients;
        Step handshakes;
        Step connects;
        Step pages;
        Step documents;
        const QUrl page(server.origin() + QStringLiteral("/v1/bench-page"));
        const QUrl document(server.origin() + QStringLiteral("/v1/bench-document"));
        server.faults().on({"GET", "/v1/bench-page", {}, {}, {}}).always().replyRaw(200, pageAnswer(157 * 1000));
        server.faults().on({"GET", "/v1/bench-document", {}, {}, {}}).always().replyRaw(200, pageAnswer(1380 * 1000));
        for (int run = 0; run < runs; ++run) {
            gets.start();
            test::waitFor(request(factory, "GET", info, std::nullopt));
            gets.stop();
            bench::settle();

            posts.start();
            // An unknown route: the server reads the whole body and answers 404 at once.
            test::waitFor(request(factory, "POST", post, payload));
            posts.stop();
            bench::settle();

            clients.start();
            factory()->close();
            clients.stop();
            bench::settle();

            handshakes.start();
            if (!handshake(QStringLiteral("127.0.0.1"), server.port(), authorities))
                throw std::runtime_error("handshake failed");
            handshakes.stop();
            bench::settle();

            connects.start();
            if (!tcpConnect(QStringLiteral("127.0.0.1"), server.port()))
                throw std::runtime_error("connection failed");
            connects.stop();
            bench::settle();

            pages.start();
            test::waitFor(request(factory, "GET", page, std::nullopt, true));
            pages.stop();
            bench::settle();

            if (run % 5 == 0) {
                documents.start();
                test::waitFor(request(factory, "GET", document, std::nullopt, true));
                documents.stop();
                bench::settle();
            }
        }
        gets.print("GET /v1/info, fresh client", "requests");
        posts.print("POST 2 KiB, fresh client", "requests");
        clients.print("client made and closed, no request", "runs");
        handshakes.print("bare TLS handshake, fresh socket", "runs");
        connects.print("bare TCP connection, no TLS", "runs");
        pages.print("GET 157 KB page, read and decoded", "requests");
        documents.print("GET 1.4 MB page, read and decoded", "requests");
        printGoal("a fresh-client GET", gets, handshakes);
        printGoal("a fresh-client 2 KiB POST", posts, handshakes);
        server.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "http_request_bench failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
