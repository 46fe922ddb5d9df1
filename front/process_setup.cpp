#include "front/process_setup.h"

#ifdef _WIN32

bool open_standard_descriptors(bool& stdout_was_closed) {
    stdout_was_closed = false;
    return true;
}

void ignore_broken_pipes() {}

void catch_stop_signals() {}

tarvek_temp_hooks temp_file_removal() {
    return tarvek_temp_hooks{nullptr, nullptr, nullptr};
}

void release_held_signals() {}

#else

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGXFSZ};

// The temporary file's name as the handler reads it. It changes only while
// the caught signals are held, so the handler never sees half a name.
char temp_slot[4096];
volatile std::sig_atomic_t temp_slot_used = 0;

sigset_t caught_signals;
sigset_t mask_before_hold;
bool signals_held = false; // by keep_name, past the temporary file's end

extern "C" void remove_temp_and_stop(int signal_number) {
    if (temp_slot_used != 0)
        unlink(temp_slot);
    // The signal stays blocked until the handler returns; then its default
    // action ends the process.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void hold_signals(void*) {
    sigprocmask(SIG_BLOCK, &caught_signals, &mask_before_hold);
}

// Once no temporary file is left, the index has either taken its place and
// the run is committed, or the run has failed: the caught signals stay held
// until release_held_signals(), so that a committed run ends as completed.
void keep_name(void*, const char* temp_name) {
    std::size_t length = temp_name != nullptr ? std::strlen(temp_name) : 0;
    temp_slot_used = 0;
    // A name too long for the slot is too long for any file system call too.
    if (temp_name != nullptr && length < sizeof temp_slot) {
        std::memcpy(temp_slot, temp_name, length + 1);
        temp_slot_used = 1;
    }
    if (temp_name != nullptr)
        sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
    else
        signals_held = true;
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

bool open_standard_descriptors(bool& stdout_was_closed) {
    stdout_was_closed = !is_open(STDOUT_FILENO);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (is_open(fd))
            continue;
        // The lowest free descriptor is this one.
        int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0)
                close(null);
            return false;
        }
    }
    return true;
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void catch_stop_signals() {
    sigemptyset(&caught_signals);
    for (int signal_number : stop_signals)
        sigaddset(&caught_signals, signal_number);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_stop;
    action.sa_mask = caught_signals;
    for (int signal_number : stop_signals) {
        struct sigaction before;
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

tarvek_temp_hooks temp_file_removal() {
    return tarvek_temp_hooks{hold_signals, keep_name, nullptr};
}

void release_held_signals() {
    if (signals_held)
        sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
    signals_held = false;
}

#endif
