// Lock annotations for clang's thread-safety analysis (-Wthread-safety): they say which
// lock guards a member and in which order locks are taken, so that clang can check it.
// Other compilers see nothing: every macro expands to nothing there.
//
// Thread safety: macros only.
#pragma once

#if defined(__clang__)
#define ORVEL_TSA(x) __attribute__((x))
#else
#define ORVEL_TSA(x)
#endif

// The member is read and written only with `lock` held.
#define ORVEL_GUARDED_BY(lock) ORVEL_TSA(guarded_by(lock))
// This lock is taken only while none of `...` is held / while each of `...` is held.
#define ORVEL_ACQUIRED_BEFORE(...) ORVEL_TSA(acquired_before(__VA_ARGS__))
#define ORVEL_ACQUIRED_AFTER(...) ORVEL_TSA(acquired_after(__VA_ARGS__))
// The function must not be called with `...` held (it takes them itself).
#define ORVEL_EXCLUDES(...) ORVEL_TSA(locks_excluded(__VA_ARGS__))
