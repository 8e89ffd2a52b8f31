// Inside the child-process layer only: the pids that a child_process owns, so that the sweep of adopted processes
// (child_orphans.cpp) never ends a child of ours that has an owner.
//
// Threads and locking: owned_children() is guarded by owned_children_mutex(). spawn_child inserts the pid under the
// same hold as the start of the child; the owner's reap erases it once it has collected the status. A pid that the
// system reused while an older entry still stands is inserted twice (a multiset), so each reap erases its own.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

std::mutex& owned_children_mutex();
std::multiset<pid_t>& owned_children();  // [owned_children_mutex()]
// Erases one entry of `pid`. Takes owned_children_mutex() itself.
void forget_owned_child(pid_t pid);
