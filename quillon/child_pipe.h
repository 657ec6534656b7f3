#pragma once

// A pipe between the link and a child it starts: both ends close on exec
// (the child gets its end by a dup2 after the fork), and the link's end
// never blocks.

class QSocketNotifier;

namespace quillon {

struct ChildPipe {
    int ours = -1;
    int childs = -1;
};

// False, with errno, when the system gives none. `childReads`: the child
// reads the pipe (its input), else it writes it (its output).
bool openChildPipe(ChildPipe &pipe, bool childReads);
// Closes the descriptor if open, and marks it closed.
void closeDescriptor(int &fd);
// Stops the notifier of a pipe's end at once and lets it go later: the end
// may be closed from inside the notifier's own signal. Null after.
void dropNotifier(QSocketNotifier *&notifier);

} // namespace quillon
