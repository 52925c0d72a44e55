#pragma once
// 'thre' error numbers of threads, mutexes, conditions, semaphores and pipes.
// Errors are ContextualException(kClassThread, what, when, err).

namespace ThreadError {

// what: the kind of failure.
inline constexpr int kWhatNoMemory = 3;    // system error ENOMEM
inline constexpr int kWhatAborted = 4;     // semaphore aborted
inline constexpr int kWhatPipeAborted = 5; // pipe aborted
inline constexpr int kWhatSystem = 100;    // any other system error

// when: the operation that failed.
inline constexpr int kWhenThreadStart = 1;
inline constexpr int kWhenThreadCancel = 4;
inline constexpr int kWhenMutexCreate = 5;
inline constexpr int kWhenMutexLock = 7;
inline constexpr int kWhenMutexUnlock = 8;
inline constexpr int kWhenConditionCreate = 9;
inline constexpr int kWhenConditionDestroy = 10;
inline constexpr int kWhenConditionSignal = 11;
inline constexpr int kWhenConditionWait = 12;
inline constexpr int kWhenSemaphoreWait = 13;
inline constexpr int kWhenSemaphorePost = 14;
inline constexpr int kWhenPipePut = 15;
inline constexpr int kWhenPipeGet = 16;

} // namespace ThreadError
