// Hints to the processor that bytes will soon be read or written: the
// lookups that walk matches and records far apart ask for them a few steps
// ahead of their use.
#ifndef TARVEK_FETCH_AHEAD_H
#define TARVEK_FETCH_AHEAD_H

namespace tarvek::detail {

// Asks for the bytes at `p` ahead of reading them.
inline void fetch_ahead(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Asks for the bytes at `p` ahead of writing them.
inline void fetch_to_write(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

} // namespace tarvek::detail

#endif
