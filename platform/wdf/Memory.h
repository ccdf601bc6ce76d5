#pragma once
// Memory objects of a device: plain buffers (bounce buffers, frames) and ring memory whose
// pages other processes can map. Ring memory is a sealed-size memfd mapped shared; a
// caller's mapping is a mapping of the same file, so samples are never copied and the
// pages live as long as any process still maps them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/wdf/Status.h"

namespace lyr::wdf {

class MemoryObject {
public:
    // Zero-filled, 64-byte aligned buffer of the given size.
    [[nodiscard]] static NTSTATUS Create(std::size_t bytes, std::unique_ptr<MemoryObject>* out);
    ~MemoryObject();
    MemoryObject(const MemoryObject&) = delete;
    MemoryObject& operator=(const MemoryObject&) = delete;

    [[nodiscard]] void* data() const { return m_data; }
    [[nodiscard]] std::size_t size() const { return m_size; }

private:
    MemoryObject(void* d, std::size_t n) : m_data(d), m_size(n) {}
    void* m_data;
    std::size_t m_size;
};

class RingMemory {
public:
    [[nodiscard]] static NTSTATUS Create(std::size_t bytes, const char* name, std::unique_ptr<RingMemory>* out);
    ~RingMemory();
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;

    [[nodiscard]] void* data() const { return m_data; }
    [[nodiscard]] std::size_t size() const { return m_size; }
    // File descriptor of the shared pages (owned by this object); passed to callers to map.
    [[nodiscard]] int fd() const { return m_fd; }

private:
    RingMemory(int fd, void* d, std::size_t n) : m_fd(fd), m_data(d), m_size(n) {}
    int m_fd;
    void* m_data;
    std::size_t m_size;
};

// Maps ring memory into the process that issued a request (the caller of a file object).
// Implemented by whoever connects callers to the device: in process for tests, over the
// control socket by the driver host.
class CallerMapper {
public:
    virtual ~CallerMapper() = default;
    // Maps the whole ring into the caller; *address receives the caller's address.
    [[nodiscard]] virtual NTSTATUS Map(const RingMemory& ring, bool lowAddress, std::uint64_t* address) = 0;
    // Removes a mapping made by Map at a page-aligned address.
    virtual void Unmap(std::uint64_t address, std::size_t length) = 0;
};

// Maps into the calling process itself (a second, independent view of the same pages).
class LocalMapper : public CallerMapper {
public:
    [[nodiscard]] NTSTATUS Map(const RingMemory& ring, bool lowAddress, std::uint64_t* address) override;
    void Unmap(std::uint64_t address, std::size_t length) override;
};

// Maps a ring file descriptor for reading and writing; returns nullptr on failure.
[[nodiscard]] void* MapRingFd(int fd, std::size_t length, bool lowAddress);

}  // namespace lyr::wdf
