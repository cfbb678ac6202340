// Lock annotations for clang's thread-safety analysis (-Wthread-safety): they say which
// lock guards a member, which locks a function needs or takes, and in which order locks
// are taken, so that clang checks it. Other compilers see nothing: every macro expands to
// nothing there. The annotated lock types are in common/mutex.h.
//
//   Mutex mu_;
//   int count_ ORVEL_GUARDED_BY(mu_) = 0;
//   void AddLocked() ORVEL_REQUIRES(mu_);   // called with mu_ held
//   void Add() ORVEL_EXCLUDES(mu_);         // takes mu_ itself
//
// Thread safety: macros only.
#pragma once

#if defined(__clang__)
#define ORVEL_TSA(x) __attribute__((x))
#else
#define ORVEL_TSA(x)
#endif

// A type that is a lock (`name` shows in the warnings), and a type whose objects hold
// one for their lifetime.
#define ORVEL_CAPABILITY(name) ORVEL_TSA(capability(name))
#define ORVEL_SCOPED_CAPABILITY ORVEL_TSA(scoped_lockable)
// The member is read and written only with `lock` held; the pointee of a pointer member.
#define ORVEL_GUARDED_BY(lock) ORVEL_TSA(guarded_by(lock))
#define ORVEL_PT_GUARDED_BY(lock) ORVEL_TSA(pt_guarded_by(lock))
// This lock is taken only while none of `...` is held / while each of `...` is held.
#define ORVEL_ACQUIRED_BEFORE(...) ORVEL_TSA(acquired_before(__VA_ARGS__))
#define ORVEL_ACQUIRED_AFTER(...) ORVEL_TSA(acquired_after(__VA_ARGS__))
// The function must be called with `...` held (exclusively, or at least shared).
#define ORVEL_REQUIRES(...) ORVEL_TSA(requires_capability(__VA_ARGS__))
#define ORVEL_REQUIRES_SHARED(...) ORVEL_TSA(requires_shared_capability(__VA_ARGS__))
// The function must not be called with `...` held (it takes them itself).
#define ORVEL_EXCLUDES(...) ORVEL_TSA(locks_excluded(__VA_ARGS__))
// The function takes / releases `...` (the object itself when empty).
#define ORVEL_ACQUIRE(...) ORVEL_TSA(acquire_capability(__VA_ARGS__))
#define ORVEL_ACQUIRE_SHARED(...) ORVEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define ORVEL_RELEASE(...) ORVEL_TSA(release_capability(__VA_ARGS__))
#define ORVEL_RELEASE_SHARED(...) ORVEL_TSA(release_shared_capability(__VA_ARGS__))
#define ORVEL_RELEASE_GENERIC(...) ORVEL_TSA(release_generic_capability(__VA_ARGS__))
// The function takes `...` (exclusively, or shared) when it returns the first argument.
#define ORVEL_TRY_ACQUIRE(...) ORVEL_TSA(try_acquire_capability(__VA_ARGS__))
#define ORVEL_TRY_ACQUIRE_SHARED(...) ORVEL_TSA(try_acquire_shared_capability(__VA_ARGS__))
// The function checks at run time that `...` is held; the analysis believes it after.
#define ORVEL_ASSERT_CAPABILITY(x) ORVEL_TSA(assert_capability(x))
// The function returns the lock `x`.
#define ORVEL_RETURN_CAPABILITY(x) ORVEL_TSA(lock_returned(x))
// The analysis skips the function: for what it cannot follow (a lock handed between
// threads); say why beside it.
#define ORVEL_NO_THREAD_SAFETY_ANALYSIS ORVEL_TSA(no_thread_safety_analysis)
