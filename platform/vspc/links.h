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

// The links of this process, so that a signal can remove them: Remember gives a slot (-1 when
// the table is full), Forget frees it.
int RememberLink(const std::string& path, const std::string& target);
void ForgetLink(int slot);
// Removes every remembered link that still points at its target. Async-signal-safe, and does
// nothing in a child that inherited the table through fork.
void RemoveRememberedLinks();

// While ports exist: SIGINT and SIGTERM whose action is still the default remove the links
// before the process ends by the same signal. A handler the host installs itself is left alone.
void CatchTerminatingSignals();
void ReleaseTerminatingSignals();

}  // namespace vspc
