#include "host/platform/linux/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageAuthenticationCode>
#include <QMimeData>
#include <QRandomGenerator>

#include <sodium.h>

namespace quorvane::host {

namespace {
QClipboard* systemClipboard()
{
    return QGuiApplication::clipboard();
}
}  // namespace

QtClipboardAdapter::QtClipboardAdapter() : m_markKey(32, Qt::Uninitialized)
{
    QRandomGenerator::system()->generate(m_markKey.begin(), m_markKey.end());
}

QtClipboardAdapter::~QtClipboardAdapter()
{
    sodium_memzero(m_markKey.data(), static_cast<std::size_t>(m_markKey.size()));
}

bool QtClipboardAdapter::empty()
{
    systemClipboard()->clear(QClipboard::Clipboard);
    return true;
}

bool QtClipboardAdapter::putProtectedText(const std::u16string& text)
{
    auto* data = new QMimeData;
    data->setText(QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size())));
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    systemClipboard()->setMimeData(data, QClipboard::Clipboard);
    m_ownershipReported = systemClipboard()->ownsClipboard();
    return true;
}

bool QtClipboardAdapter::ownedByUs()
{
    return !m_ownershipReported || systemClipboard()->ownsClipboard();
}

std::string QtClipboardAdapter::contentMark()
{
    const QMimeData* data = systemClipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return {};
    QByteArray utf8 = data->text().toUtf8();
    const QByteArray mark = QMessageAuthenticationCode::hash(utf8, m_markKey, QCryptographicHash::Sha256);
    sodium_memzero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return mark.toStdString();
}

}  // namespace quorvane::host
