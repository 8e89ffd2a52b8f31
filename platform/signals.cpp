#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "platform/child_process.h"

namespace {

// Ctrl-C, kill's default, the terminal closed, and Ctrl-\ (its core dump would skip the handler's work).
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

const char* volatile stop_message = "";
volatile sig_atomic_t stop_exit_code = 0;

extern "C" void on_stop_signal(int) {
    const char* text = stop_message;
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) break;
        text += n;
        left -= static_cast<size_t>(n);
    }
    end_children_at_exit();
    ::_exit(stop_exit_code);
}

}  // namespace

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void block_sigpipe_on_this_thread() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

void install_stop_handler(const char* message) {
    stop_message = message;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : stop_signals) {
        sigaddset(&sa.sa_mask, sig);
        sigaddset(&unblock, sig);
    }
    for (int sig : stop_signals) sigaction(sig, &sa, nullptr);
    // The user signals ask nothing of this program, and by default they would end it at once, past the handler.
    // Ignored dispositions do not reach the children: the child layer resets every disposition.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGUSR1, SIGUSR2}) sigaction(sig, &ignore, nullptr);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void set_stop_exit_code(int code) { stop_exit_code = code; }
