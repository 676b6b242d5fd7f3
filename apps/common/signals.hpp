// Signal handling of the commands: an interrupted run removes its temporary output files
// and then ends by the signal's own default action; a broken pipe or a file over the size
// limit becomes a failed write. Only the commands install this; the library never touches
// signal dispositions, because the processes that embed it (Python, Dask) own theirs.
#pragma once

#include <string>

namespace kovrant {

// Installs the handlers: SIGINT, SIGTERM and SIGHUP remove every registered temporary file
// and then end the process by that signal (status 130, 143, 129 in the shell); a signal
// the process was started with ignored stays ignored. SIGPIPE and SIGXFSZ are ignored, so
// that writes fail with EPIPE or EFBIG and are reported. Call once, at the start of main.
void install_signal_cleanup();

// The list of temporary files a signal removes. It is the one piece of global state of the
// commands: a fixed array of names that the handler reads with async-signal-safe calls only
// (unlink). Registration never allocates; when every slot is taken (more files open at once
// than slots), the name is not registered and register_temporary returns -1.
constexpr int temporary_slots = 256;

// Registers a name (at most PATH_MAX - 1 bytes); returns its slot, or -1.
[[nodiscard]] int register_temporary(const std::string& name) noexcept;

// Forgets the name in slot (a slot of -1 is ignored); the file itself is left alone.
void unregister_temporary(int slot) noexcept;

}  // namespace kovrant
