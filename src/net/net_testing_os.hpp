// What the test fixtures need from the platform: loopback sockets, child
// processes, a private temporary folder and the environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::net::testing::os {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Called once before the first socket or process (Winsock, SIGPIPE).
void start();
// A listening TCP socket on 127.0.0.1 (port 0: any), with the port it got.
Socket listenLoopback(uint16_t port, uint16_t* bound);
Socket accept(Socket listener);
bool connectLoopback(uint16_t port);
long recv(Socket s, void* buf, size_t len);
long send(Socket s, const void* buf, size_t len);
void shutdownBoth(Socket s);
// The next close sends a reset rather than a FIN.
void lingerZero(Socket s);
void close(Socket s);
// Wakes a thread blocked in accept() on `s` for good (a shutdown on Linux;
// Windows needs the socket closed), then frees it once that thread is done.
void stopListening(Socket s);
void releaseListener(Socket s);

// A started program; stop() ends it and waits for it.
struct Process {
    std::intptr_t id = -1;
    std::intptr_t handle = -1;
};
// Standard input and errors go nowhere, the output to `out` (when given).
Process spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out);
void stop(Process& p);
// Runs argv to its end as spawn() starts it: its exit code, or -1.
int run(const std::vector<std::string>& argv, const std::string& out);

std::string makeTempDir(const std::string& prefix);
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);

}  // namespace ovrin::net::testing::os
