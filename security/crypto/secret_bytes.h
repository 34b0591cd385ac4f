#pragma once
// An owned byte buffer for key material and plaintext: wiped with sodium_memzero before its memory
// is released, never copied implicitly. Not shared between threads unless the owner says so.

#include <QByteArray>

#include <cstddef>

namespace quorvane::crypto {

class SecretBytes {
public:
    SecretBytes() = default;
    // Zero-filled.
    explicit SecretBytes(std::size_t size);
    SecretBytes(const unsigned char* data, std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // Bytes from the operating system's random source.
    static SecretBytes random(std::size_t size);
    // Takes over a byte array's contents and wipes the array.
    static SecretBytes takeFrom(QByteArray& bytes);

    SecretBytes copy() const;
    // A plain byte array for values that are not secret (public keys, ciphertexts).
    QByteArray toByteArray() const;

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    const char* chars() const { return reinterpret_cast<const char*>(m_data); }
    std::size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    // Wipes the bytes from `size` on and keeps the first `size` bytes.
    void truncate(std::size_t size);
    // Wipes and releases the buffer.
    void clear();
    // Constant-time comparison.
    bool equals(const SecretBytes& other) const;

private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace quorvane::crypto
