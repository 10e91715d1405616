// The locks of a run's outputs: a whole-file lock by flock, else by an fcntl
// record lock, else none where the environment allows a run without one;
// and the descriptors that hold them, closed in a forked child.
#pragma once

namespace run {

// How an output of the run is guarded.
enum class LockKind { flock, fcntl, none };

// What lock_whole_file() found.
enum class LockOutcome {
  locked,     // the lock is held, of the kind returned beside it
  in_use,     // another process or another open file holds the lock
  unlockable  // the file system takes neither kind of lock (and runs without one are not allowed)
};

struct LockResult {
  LockOutcome outcome;
  LockKind kind;  // locked: flock or fcntl; none when locks cannot be had and KELVARA_NO_LOCK=1 allows it
};

// Takes an exclusive lock on the whole of the file open on `fd` (for
// writing), without waiting: flock first; where the file system refuses
// flock (a network or cluster file system mounted without it), an fcntl
// lock of the open file description, which belongs to the same open file
// description and ends the same way; where it refuses both,
// `unlockable`, unless KELVARA_NO_LOCK=1 is set, which gives `locked` of
// kind none. Another holder of either kind gives `in_use`.
LockResult lock_whole_file(int fd);

// Whether the environment allows runs without locks: KELVARA_NO_LOCK is 1.
bool unlocked_runs_allowed();

// Opens `name` with `flags` and `mode` as open() does, and makes the
// descriptor a lock descriptor: in a child that the process forks, every
// lock descriptor is closed at once (its number kept by /dev/null, or freed
// when /dev/null cannot be opened), so that the child never keeps an
// output's lock alive and never gives it up either: the lock stays the
// parent's and ends when the parent closes the file. Returns the
// descriptor, or -1 with errno set.
int open_lock_descriptor(const char* name, int flags, int mode);

// Closes a descriptor that open_lock_descriptor() gave, and forgets it;
// returns close()'s result (errno set on -1).
int close_lock_descriptor(int fd);

}  // namespace run
