#include "security/crypto/secret_bytes.h"

#include "security/crypto/sodium_init.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace quorvane::crypto {

SecretBytes::SecretBytes(std::size_t size) : m_data(size ? new unsigned char[size]() : nullptr), m_size(size) {}

SecretBytes::SecretBytes(const unsigned char* data, std::size_t size) : SecretBytes(size)
{
    if (size)
        std::memcpy(m_data, data, size);
}

SecretBytes::~SecretBytes()
{
    clear();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        clear();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretBytes SecretBytes::random(std::size_t size)
{
    ensureSodium();
    SecretBytes bytes(size);
    if (size)
        randombytes_buf(bytes.m_data, size);
    return bytes;
}

SecretBytes SecretBytes::takeFrom(QByteArray& bytes)
{
    SecretBytes result(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    if (!bytes.isEmpty() && bytes.isDetached())
        sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
    return result;
}

SecretBytes SecretBytes::copy() const
{
    return SecretBytes(m_data, m_size);
}

QByteArray SecretBytes::toByteArray() const
{
    return QByteArray(chars(), static_cast<qsizetype>(m_size));
}

void SecretBytes::truncate(std::size_t size)
{
    if (size >= m_size)
        return;
    sodium_memzero(m_data + size, m_size - size);
    m_size = size;
}

void SecretBytes::clear()
{
    if (m_data) {
        sodium_memzero(m_data, m_size);
        delete[] m_data;
    }
    m_data = nullptr;
    m_size = 0;
}

bool SecretBytes::equals(const SecretBytes& other) const
{
    if (m_size != other.m_size)
        return false;
    return m_size == 0 || sodium_memcmp(m_data, other.m_data, m_size) == 0;
}

}  // namespace quorvane::crypto
