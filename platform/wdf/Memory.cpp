/*
 * Allocates zeroed heap buffers and shared-memory rings, and maps rings a second time for callers.
 * A ring is a memfd that is sized, sealed and then mapped; LocalMapper passes its descriptor and
 * size to MapRingFd for another view of the same pages. When a creation step fails, what was
 * acquired before it is released.
 */
#include "platform/wdf/Memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace lyr::wdf {

NTSTATUS MemoryObject::Create(std::size_t bytes, std::unique_ptr<MemoryObject>* out) {
    // aligned_alloc wants a multiple of the alignment: 100 bytes become 128, while size() still
    // reports 100. A request for 0 gets one 64-byte block.
    std::size_t rounded = (bytes + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded ? rounded : 64);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(p, 0, rounded ? rounded : 64);
    out->reset(new (std::nothrow) MemoryObject(p, bytes));
    if (!*out) {
        std::free(p);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

MemoryObject::~MemoryObject() { std::free(m_data); }

NTSTATUS RingMemory::Create(std::size_t bytes, const char* name, std::unique_ptr<RingMemory>* out) {
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
    // Has to precede the seals, since F_SEAL_GROW would refuse to extend the file from its initial
    // length of 0.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Callers get the descriptor; sealing keeps them from shrinking the pages under the driver.
    (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // MAP_POPULATE faults the pages in now, not at first access.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    out->reset(new (std::nothrow) RingMemory(fd, p, bytes));
    if (!*out) {
        munmap(p, bytes);
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

RingMemory::~RingMemory() {
    munmap(m_data, m_size);
    close(m_fd);
}

void* MapRingFd(int fd, std::size_t length, bool lowAddress) {
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    // Keeps the address within the low 2 GB, so it fits in 32 bits.
    if (lowAddress) flags |= MAP_32BIT;
#else
    (void)lowAddress;
#endif
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

NTSTATUS LocalMapper::Map(const RingMemory& ring, bool lowAddress, std::uint64_t* address) {
    void* p = MapRingFd(ring.fd(), ring.size(), lowAddress);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    *address = reinterpret_cast<std::uintptr_t>(p);
    return STATUS_SUCCESS;
}

void LocalMapper::Unmap(std::uint64_t address, std::size_t length) {
    munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), length);
}

}  // namespace lyr::wdf
