// Room for large arrays of the lookups in large pages, where the system has
// them: the arrays are filled in order, and a fault then maps 2 MiB, not
// 4 KiB. Only advice; small pages serve where it is not taken.
#ifndef TARVEK_LARGE_PAGES_H
#define TARVEK_LARGE_PAGES_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvek::detail {

// The large page the system may map.
constexpr std::size_t large_page = std::size_t{2} * 1024 * 1024;

// Asks for large pages under the `bytes` bytes from `start`, not yet
// touched, where they cover at least two whole large pages.
inline void advise_large_pages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (start == nullptr || bytes < 2 * large_page)
        return;
    const auto at = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(start) % large_page);
    const std::size_t before = at == 0 ? 0 : large_page - at;
    const std::size_t size = (bytes - before) / large_page * large_page;
    if (size > 0)
        madvise(static_cast<char*>(start) + before, size, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

// Room for at least `count` elements in `v`: fresh room, advised before the
// elements already held move into it.
template <typename T> void reserve_large(std::vector<T>& v, std::size_t count) {
    if (count <= v.capacity())
        return;
    std::vector<T> room;
    room.reserve(count);
    advise_large_pages(room.data(), room.capacity() * sizeof(T));
    room.insert(room.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(room);
}

inline void reserve_large(std::string& s, std::size_t count) {
    if (count <= s.capacity())
        return;
    std::string room;
    room.reserve(count);
    advise_large_pages(&room[0], room.capacity());
    room.append(s);
    s.swap(room);
}

// Room for `more` elements after those of `v`, grown by doubling as
// push_back grows it.
template <typename Array> void make_room_large(Array& v, std::size_t more) {
    if (v.capacity() - v.size() >= more)
        return;
    const std::size_t doubled = 2 * v.capacity();
    const std::size_t needed = v.size() + more;
    reserve_large(v, doubled > needed ? doubled : needed);
}

} // namespace tarvek::detail

#endif
