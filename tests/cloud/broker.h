// A real mosquitto broker on 127.0.0.1 for the tests: TLS listener on a free port, password file,
// ACL file; started as a child process, stopped and started again on the same port.
#pragma once

#include <string>
#include <sys/types.h>

namespace cloudtest {

struct BrokerAccount {
    std::string user;
    std::string password;
};

class MosquittoBroker {
public:
    // `dir` holds the configuration and the password and ACL files.
    MosquittoBroker(std::string dir, std::string certFile, std::string keyFile);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    void addAccount(const BrokerAccount& account);
    // Replaces the ACL text; takes effect at the next start or reload().
    void setAcl(const std::string& text);

    // Starts the broker and waits (bounded) until its port accepts connections.
    void start();
    // Stops it (SIGTERM, then SIGKILL) and waits for it to end.
    void stop();
    // Ends it at once (SIGKILL), as a crash or power cut would, and waits for it to end.
    void kill();
    // Makes a running broker read its password and ACL files again.
    void reload();
    bool running() const { return mPid > 0; }
    int port() const { return mPort; }

private:
    void writeConfig();

    std::string mDir;
    std::string mCertFile;
    std::string mKeyFile;
    int mPort;
    pid_t mPid = -1;
};

} // namespace cloudtest
