// The digest the proofs, stored parts and answer fragments are named by: the standard's own
// vectors, and the same digest whether the bytes come whole or in pieces cut anywhere.
#include "base/sha256.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <random>

using namespace quorvane;

namespace {

TEST(Sha256Test, KnownVectorsWholeAndInPieces)
{
    const struct {
        QByteArray input;
        const char* hex;
    } cases[] = {
        {QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.left(16).toStdString());
        EXPECT_EQ(sha256(c.input).toHex(), QByteArray(c.hex));
        Sha256 pieces;
        // Pieces of 1, 63, 64 and 65 bytes and the rest: cuts on and off the block edges.
        qsizetype at = 0;
        for (qsizetype size : {1, 63, 64, 65}) {
            const qsizetype take = std::min(size, c.input.size() - at);
            pieces.add(QByteArrayView(c.input.constData() + at, take));
            at += take;
        }
        pieces.add(QByteArrayView(c.input.constData() + at, c.input.size() - at));
        EXPECT_EQ(pieces.result().toHex(), QByteArray(c.hex));
    }
}

TEST(Sha256Test, AgreesWithQtAcrossSizesAndCuts)
{
    std::mt19937 random(7);
    for (int size : {1, 55, 56, 63, 64, 65, 119, 128, 1000, 4096, 65537}) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& byte : bytes)
            byte = char(random());
        const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        EXPECT_EQ(sha256(bytes), expected) << size;
        const qsizetype cut = qsizetype(random() % size);
        Sha256 pieces;
        pieces.add(QByteArrayView(bytes.constData(), cut));
        pieces.add(QByteArrayView(bytes.constData() + cut, size - cut));
        EXPECT_EQ(pieces.result(), expected) << size << " cut at " << cut;
    }
}

}  // namespace
