/*
 * Zeroes a buffer only when it is held alone, then drops it either way.
 */
#include "app/core/secure_wipe.h"

#include <sodium.h>

namespace quorvane {

void wipe(QByteArray& bytes)
{
    if (bytes.isDetached() && !bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes = QByteArray();
}

void wipe(QString& text)
{
    // size() counts two-byte units: 5 of them clear 10 bytes.
    if (text.isDetached() && !text.isEmpty())
        sodium_memzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

}  // namespace quorvane
