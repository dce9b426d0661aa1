// Test support: a program under test run as a child process with its output captured, and a
// plain-socket line client. POSIX only; the tests that use them run on Linux.
#ifndef VLT_TESTS_EXAMPLES_CHILD_PROCESS_H
#define VLT_TESTS_EXAMPLES_CHILD_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "engine_watchdog.h"

namespace examples_test {

// A hang fails the test instead of blocking the run; children die with this process (their
// parent death signal).
using vlt_test::Watchdog;

// Owns one child process and the reader thread that collects its stdout and stderr. Any test
// thread may call it; the output buffer is guarded by m_mutex.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }

    bool Start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) {
            return false;
        }
        if (m_pid == 0) {
            // Child: only async-signal-safe calls until exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        int readFd = fds[0];
        m_reader = std::thread([this, readFd] {
            char buf[4096];
            for (;;) {
                ssize_t n = read(readFd, buf, sizeof(buf));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                if (n <= 0) {
                    m_bEof = true;
                    m_cv.notify_all();
                    break;
                }
                m_output.append(buf, static_cast<size_t>(n));
                m_cv.notify_all();
            }
            close(readFd);
        });
        return true;
    }

    // Waits until the output contains `needle`; returns the whole line that holds it.
    bool WaitFor(const std::string& needle, int timeoutMs, std::string* line = nullptr) {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool found = m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return m_output.find(needle) != std::string::npos || m_bEof;
        });
        size_t at = m_output.find(needle);
        if (!found || at == std::string::npos) {
            return false;
        }
        if (line != nullptr) {
            size_t begin = m_output.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            size_t end = m_output.find('\n', at);
            *line =
                m_output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        }
        return true;
    }

    std::string Output() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }

    void Signal(int sig) {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, sig);
        }
    }

    // Waits for the child to end. Returns its exit code, or -1 if it was killed by a signal or
    // did not end in time (it is then killed).
    int Wait(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_bReaped = true;
                JoinReader();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_bReaped = true;
        JoinReader();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    void JoinReader() {
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    pid_t m_pid = -1;
    bool m_bReaped = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_output;
    bool m_bEof = false;
};

// A blocking line client over a plain socket, with time limits on every read.
class LineClient {
  public:
    ~LineClient() { Close(); }

    bool Connect(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    bool Send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Next line without its newline; false on time-out or end of stream.
    bool ReadLine(std::string* line, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line->assign(m_buffer, 0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            if (!Fill(deadline)) {
                return false;
            }
        }
    }

    // Reads lines until one starts with `prefix` (skipping others); false on time-out.
    bool ReadLineStartingWith(const std::string& prefix, std::string* line, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !ReadLine(line, left)) {
                return false;
            }
            if (line->compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
    }

    // True once the server has closed the connection (all buffered lines are dropped).
    bool WaitClosed(int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Fill(deadline)) {
        }
        return m_bEof;
    }

    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

  private:
    // Reads what is there, waiting until the deadline; false on time-out or end of stream.
    bool Fill(std::chrono::steady_clock::time_point deadline) {
        if (m_bEof) {
            return false;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            return false;
        }
        pollfd p = {m_fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r <= 0) {
            return false;
        }
        char buf[8192];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            m_bEof = true;  // end of stream, or a reset
            return false;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
    bool m_bEof = false;
};

}  // namespace examples_test

#endif  // VLT_TESTS_EXAMPLES_CHILD_PROCESS_H
