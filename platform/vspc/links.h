// The links through which applications reach the virtual ports: placed without harming anything
// else at the path, and removed again also when the process ends on a signal.
#pragma once

#include <string>

namespace vspc {

// Makes path a symlink to target (a pty slave). A link that points into /dev/pts is a port link,
// ours or left behind by a process that could not remove it, and is replaced atomically; a file,
// directory or any other link at the path is never touched, and the call fails. On failure, *text
// says why and *taken tells whether something was in the way (else a system call failed).
bool PlaceLink(const std::string& path, const std::string& target, std::string* text, bool* taken);

// Removes the link at path if it still points at target.
void RemoveLink(const std::string& path, const std::string& target);

// Removes a port link at path: a link into /dev/pts that a process before us could not remove
// (killed with SIGKILL, say). The pty it names is free for anyone, and the next to open one gets
// it: an application that opened the path would talk to them. Returns true when one was removed;
// anything else at the path stays as it is.
bool RemoveStaleLink(const std::string& path);

// Gives a pty slave to the group the applications on the ports belong to, readable and writable
// by it (0660), when that group exists and this process may give it; otherwise the slave stays
// as the system made it.
inline constexpr const char* kPortsGroup = "quillon-ports";
void GiveToGroup(const std::string& slave, const char* group);

// The links of this process, so that a signal can remove them: Remember gives a slot (-1 when
// the table is full), Forget frees it.
int RememberLink(const std::string& path, const std::string& target);
void ForgetLink(int slot);
// Removes every remembered link that still points at its target. Async-signal-safe, and does
// nothing in a child that inherited the table through fork.
void RemoveRememberedLinks();

// While ports exist: SIGINT, SIGTERM and the signals of a crash (SIGSEGV, SIGBUS, SIGABRT, SIGFPE,
// SIGILL) whose action is still the default remove the links before the process ends by the same
// signal. A handler the host installs itself is left alone.
void CatchTerminatingSignals();
void ReleaseTerminatingSignals();

}  // namespace vspc
