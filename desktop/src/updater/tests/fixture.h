#pragma once
// Test fixtures of the updater: minisign keys and signatures made by the minisign program,
// .tar.gz artifacts written with libarchive, an installation laid out in a temporary folder,
// a small HTTP server on loopback and a child process read line by line.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velarion::desktop::updater::testing {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes, int mode = 0644);
std::string Base64(const std::string& bytes);

// Runs a program to completion; its exit status.
int RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// A minisign key pair made with `minisign -G -W` (no password).
struct SigningKey {
  std::string secret_path;
  std::string public_file;  // the two-line key file
  std::string public_base64() const { return Base64(public_file); }
};
SigningKey MakeKey(const std::string& folder);

// Base64 of the .minisig file that `minisign -S` writes for `bytes`; `legacy` signs the file
// itself (-l) instead of its hash.
std::string Sign(const SigningKey& key, const std::string& bytes, const std::string& trusted_comment,
                 bool legacy = false);

// One entry of an artifact: a file (the default), a folder, a symbolic or hard link, or a fifo.
struct ArchiveEntry {
  std::string path;
  std::string content = "";
  enum Kind { kFile, kFolder, kSymlink, kHardlink, kFifo } kind = kFile;
  std::string link = "";  // target of a link
  int mode = 0644;
};
std::string MakeTarGz(const std::vector<ArchiveEntry>& entries);

// The entries of a release folder named `top`: both programs, a resource and a link inside.
std::vector<ArchiveEntry> ReleaseEntries(const std::string& top, const std::string& marker);

// <root>/versions/<version>/bin/{velarion_app,velarion-go} with `current` leading there.
struct Installation {
  std::string root;
  std::string version;
  std::string program() const { return root + "/versions/" + version + "/bin/velarion_app"; }
};
Installation MakeInstallation(const std::string& root, const std::string& version,
                              const std::string& program_source = "");

// Every path under `root` with its kind and content or link target, to compare states.
std::map<std::string, std::string> Snapshot(const std::string& root);

// Whether a file named `name` exists anywhere under `folder`.
bool FindsName(const std::string& folder, const std::string& name);

// An HTTP/1.1 server on 127.0.0.1 at an ephemeral port; each path answers a fixed reply.
class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location = "";  // a Location header, for redirects
  };
  HttpServer();
  ~HttpServer();
  void Route(const std::string& path, Reply reply);
  std::string Url(const std::string& path) const;
  std::vector<std::string> Requests();

 private:
  void Serve();
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

// A TLS server on 127.0.0.1 with a self-signed certificate made for the test: a client that
// checks certificates must refuse it. It answers every request with `body`.
class TlsServer {
 public:
  TlsServer(const std::string& folder, std::string body);
  ~TlsServer();
  std::string Url(const std::string& path) const;
  int handshakes() const { return handshakes_; }

 private:
  void Serve();
  int listener_ = -1;
  int port_ = 0;
  std::string body_;
  void* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// A child with piped standard input and output.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& env);
  ~Child();
  pid_t pid() const { return pid_; }
  void Send(const std::string& line);
  // The next line of output, or nullopt after `timeout_ms` or at its end.
  std::optional<std::string> ReadLine(int timeout_ms = 20000);
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace velarion::desktop::updater::testing
