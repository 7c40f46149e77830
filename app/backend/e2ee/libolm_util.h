#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace tolvic {

// A byte buffer that is wiped when it goes away: random input and pickle copies for libolm.
class SecureBytes {
public:
    explicit SecureBytes(std::size_t size);
    explicit SecureBytes(const QByteArray &copyOf);
    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;
    SecureBytes(SecureBytes &&) noexcept = default;
    ~SecureBytes();

    std::uint8_t *data() { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// `count` bytes from the secure random source.
SecureBytes olmRandom(std::size_t count);

} // namespace tolvic
