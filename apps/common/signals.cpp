// Signal handling of the commands and their list of temporary files.
#include "apps/common/signals.hpp"

#include <climits>
#include <csignal>
#include <cstring>

#include <atomic>

#include <unistd.h>

namespace kovrant {

namespace {

// A slot is free, being written (not yet safe to read), or holds a name.
enum : int { slot_free = 0, slot_writing = 1, slot_ready = 2 };

struct TemporarySlot {
    std::atomic<int> state{slot_free};
    char name[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slot states");

// The one global of the commands (see signals.hpp): read by the handler, so it cannot be
// passed by reference. Initialised as a constant, all zeros: no code runs at start-up to
// write the state of each slot, which touched every page of the list (about 1 MiB).
constinit TemporarySlot temporaries[temporary_slots]{};

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporaries_and_end(int signal_number) {
    for (TemporarySlot& slot : temporaries)
        if (slot.state.load(std::memory_order_acquire) == slot_ready) (void)::unlink(slot.name);
    // The default action, now: the process ends as killed by this signal.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal_number, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    (void)::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    (void)::raise(signal_number);
}

void set_disposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int s : cleanup_signals) sigaddset(&action.sa_mask, s);  // one cleanup at a time
    (void)::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_cleanup() {
    set_disposition(SIGPIPE, SIG_IGN);
    set_disposition(SIGXFSZ, SIG_IGN);
    for (int s : cleanup_signals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup, background jobs
        set_disposition(s, remove_temporaries_and_end);
    }
}

int register_temporary(const std::string& name) noexcept {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < temporary_slots; ++i) {
        int expected = slot_free;
        if (!temporaries[i].state.compare_exchange_strong(expected, slot_writing, std::memory_order_acquire))
            continue;
        std::memcpy(temporaries[i].name, name.c_str(), name.size() + 1);
        temporaries[i].state.store(slot_ready, std::memory_order_release);
        return i;
    }
    return -1;
}

void unregister_temporary(int slot) noexcept {
    if (slot < 0 || slot >= temporary_slots) return;
    temporaries[slot].state.store(slot_free, std::memory_order_release);
}

}  // namespace kovrant
