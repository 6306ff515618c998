// Test certificates made on the fly: a root CA and leaf certificates signed by it, written as
// PEM files into a folder.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

struct KeyPair;

class TestCa {
public:
    // Makes a new root CA ("CN" and "O" as given) whose files live in `dir`.
    TestCa(std::string dir, std::string commonName = "Test Root CA",
           std::string organization = "Test CA Org");
    ~TestCa();

    const std::string& certFile() const { return mCertFile; }
    std::string certPem() const;

    struct Leaf {
        std::string certFile;
        std::string keyFile;
    };
    // A server certificate for 127.0.0.1/localhost with the given subject names; `name` picks the
    // file names.
    Leaf issue(const std::string& name, const std::string& commonName,
               const std::string& organization) const;

private:
    std::string mDir;
    std::string mCertFile;
    std::string mKeyFile;
    std::unique_ptr<KeyPair> mKey;
};

// A fresh temporary folder removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// The provider's RSA-2048 key pair as the agent's configuration holds it: one line of Base64 of
// the DER PKCS#8 private key, and the public key in PEM for the fake cloud. One per test run.
struct ProviderKey {
    std::string pkcs8Base64;
    std::string publicPem;
};
const ProviderKey& providerKey();

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

} // namespace testsupport
