/*
 * Supplies the updater tests with real surroundings: temporary folders, minisign keys and
 * signatures, release archives, installed trees, local HTTP and TLS servers and a child process.
 * Failed setup mostly throws, so a test stops there instead of failing later for an unclear
 * reason. Each server binds a free loopback port in its constructor and answers from its own
 * thread, which the destructor joins. Keys and certificates come from the external programs
 * through RunProgram(), while Child keeps pipes open for a line-by-line exchange.
 */
#include "fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velarion::desktop::updater::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/updater-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so the string must be writable and
  // holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The layout check reads real paths; the fixture must name them the same way.
  path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code doesn't report failures by throwing, which matters in a
  // destructor.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  // A file that can't be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block closes the stream, so the bytes are on their way to the file before the mode
    // changes and before a caller reads or runs it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Set explicitly because the mode of a newly created file is narrowed by the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string Base64(const std::string& bytes) {
  // The macro counts the closing zero byte: 3 bytes need 5 places and leave 4 characters once the
  // string is cut back.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Runs a program to its end and returns its exit code, or -1 if the pipe failed or a signal ended
// it. argv[0] must be a path, since execv doesn't search PATH. The program's output is discarded.
int RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // The child must drop its copy of the write end, or it would keep its own standard input open
    // and wait for an end that can't come.
    close(in[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails. _exit leaves alone the exit handlers and buffered output that fork
    // copied from the test process.
    _exit(127);
  }
  close(in[0]);
  if (!stdin_text.empty()) {
    ssize_t ignored = write(in[1], stdin_text.data(), stdin_text.size());
    (void)ignored;
  }
  // Gives the program end of input; this has to happen before the wait, as a program reading to
  // the end would otherwise not finish.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SigningKey MakeKey(const std::string& folder) {
  fs::create_directories(folder);
  SigningKey key{folder + "/key.sec", ""};
  // -W makes a key without a password, so that neither this call nor later signing stops at a
  // prompt.
  if (RunProgram({MINISIGN, "-G", "-W", "-p", folder + "/key.pub", "-s", key.secret_path}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  key.public_file = ReadFile(folder + "/key.pub");
  return key;
}

std::string Sign(const SigningKey& key, const std::string& bytes, const std::string& trusted_comment, bool legacy) {
  // Numbers the message files, so that signing several times with one key doesn't overwrite an
  // earlier message or signature.
  static std::atomic<int> counter{0};
  std::string base = key.secret_path + ".msg" + std::to_string(counter++);
  WriteFile(base, bytes);
  std::vector<std::string> argv = {MINISIGN,          "-S", "-s",           key.secret_path, "-m", base, "-x",
                                   base + ".minisig", "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (RunProgram(argv) != 0) throw std::runtime_error("minisign -S failed");
  return Base64(ReadFile(base + ".minisig"));
}

std::string MakeTarGz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The callback appends each compressed block to `out` and returns the number of bytes taken, as
  // libarchive requires. It captures nothing, because it has to convert to a plain C function
  // pointer; the string travels as the user pointer.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed time keeps the clock out of the archive's entries.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, which is written before the content, so it must be known
        // here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case ArchiveEntry::kHardlink:
        // In a tar a hard link is a regular entry that names another path; it gets no size and no
        // content.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case ArchiveEntry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the tar and gzip streams into `out`; without it the archive would
  // be cut short.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The marker is written into the programs and the notes, so a test can tell which release a file
// came from. The link climbs two folders from share/velarion to `top` and then leads to the engine
// in bin.
std::vector<ArchiveEntry> ReleaseEntries(const std::string& top, const std::string& marker) {
  return {
      {top, "", ArchiveEntry::kFolder, "", 0755},
      {top + "/bin", "", ArchiveEntry::kFolder, "", 0755},
      {top + "/bin/velarion_app", "#!/bin/sh\necho app " + marker + "\n", ArchiveEntry::kFile, "", 0755},
      {top + "/bin/velarion-go", "#!/bin/sh\necho engine " + marker + "\n", ArchiveEntry::kFile, "", 0755},
      {top + "/share/velarion/notes.txt", marker, ArchiveEntry::kFile, "", 0644},
      {top + "/share/velarion/engine", "", ArchiveEntry::kSymlink, "../../bin/velarion-go", 0777},
  };
}

Installation MakeInstallation(const std::string& root, const std::string& version, const std::string& program_source) {
  Installation inst{root, version};
  std::string folder = root + "/versions/" + version;
  if (program_source.empty()) {
    WriteFile(folder + "/bin/velarion_app", "running " + version, 0755);
  } else {
    fs::create_directories(folder + "/bin");
    // Copying keeps the source's permissions, so a real program stays executable.
    fs::copy_file(program_source, folder + "/bin/velarion_app");
  }
  WriteFile(folder + "/bin/velarion-go", "engine " + version, 0755);
  WriteFile(folder + "/share/velarion/notes.txt", version);
  // The target is relative to `root`, giving for example current -> versions/2.0.0. This throws if
  // `current` already exists, so a root can be set up once.
  fs::create_directory_symlink("versions/" + version, root + "/current");
  return inst;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory() follows them and would report a link to a
    // folder as a folder.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      out[rel] = "file:" + ReadFile(it->path().string());
    }
  }
  return out;
}

bool FindsName(const std::string& folder, const std::string& name) {
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // Compares the last path component exactly, at any depth; the name of `folder` itself is not
    // considered.
    if (it->path().filename() == name) return true;
  }
  return false;
}

HttpServer::HttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back for Url().
  addr.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
    throw std::runtime_error("test server: bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is already listening: a client that connects before the thread
  // runs simply waits in the queue.
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  shutdown(listener_, SHUT_RDWR);
  // The thread must be gone before the descriptor is closed, or it could poll a number that has
  // since been reused.
  thread_.join();
  close(listener_);
}

void HttpServer::Route(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Setting a path again replaces its reply, even while the server is running.
  routes_[path] = std::move(reply);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpServer::Serve() {
  while (true) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout makes the loop look at `stopping_` at least every 200 ms while no client is
    // connecting.
    poll(&p, 1, 200);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    if ((p.revents & POLLIN) == 0) continue;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the request head, with a cap of about 64 KiB; a request
    // body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    if (size_t sp = request.find(' '); sp != std::string::npos) {
      // Takes the text between the first two spaces. In "GET /feed HTTP/1.1" they are at 3 and 9,
      // so 5 characters from position 4 give "/feed". A query string stays part of the path and
      // must be in the route too.
      path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    }
    Reply reply{404, "not found"};
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the reply is sent, so a client that has its answer can already find its
      // request in Requests(). The reply is copied, which lets the sending happen without the
      // lock.
      requests_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    // A 204 reply has no body and must not carry a Content-Length.
    if (reply.status != 204) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    std::string response = head + "\r\n" + (reply.status != 204 ? reply.body : "");
    size_t done = 0;
    while (done < response.size()) {
      // send may take just a part, hence the loop. MSG_NOSIGNAL turns a client's hang-up into an
      // error instead of a signal that would end the test process.
      ssize_t n = send(conn, response.data() + done, response.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(conn);
  }
}

TlsServer::TlsServer(const std::string& folder, std::string body) : body_(std::move(body)) {
  fs::create_directories(folder);
  std::string key = folder + "/tls.key", cert = folder + "/tls.crt";
  // Makes a self-signed certificate valid for one day. The address is also given as a
  // subjectAltName, which is where clients look when they connect to an IP.
  if (RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"}) != 0) {
    throw std::runtime_error("openssl req failed");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test TLS server: certificate not usable");
  }
  ctx_ = ctx;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
    throw std::runtime_error("test TLS server: bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
  // Freed after the join, because the thread creates its sessions from this context.
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsServer::Serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0 || (p.revents & POLLIN) == 0) continue;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, conn);
    // A client that refuses the certificate breaks off the handshake, so it is not counted and
    // gets no reply.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      char buf[4096];
      // The request is read but not examined: every path gets the same body.
      SSL_read(ssl, buf, sizeof buf);
      std::string response = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) +
                             "\r\n\r\n" + body_;
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(conn);
  }
}

// Starts `program` with pipes on its standard input and output; `env` is added to the inherited
// environment and wins over equal names. `argv` is passed whole, so its first element is the name
// the program sees.
Child::Child(const std::string& program, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  // Close-on-exec removes the original pipe ends from the child, while the copies dup2 makes on 0
  // and 1 stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(in[0]);
  // If the parent kept this end, ReadLine() would see no end of output after the child exits.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (in_ >= 0) close(in_);
  // Wait() sets the pid to -1, which keeps this from signalling a process that has already been
  // reaped.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void Child::Send(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(in_, text.data(), text.size());
  (void)ignored;
}

// Returns the next line without its newline, or nothing on timeout, error or end of output. If one
// read brings "a\nb\nc", the next two calls return "a" and "b" from the buffer and "c" waits for
// its newline. The timeout applies to each wait for data, not to the line as a whole.
std::optional<std::string> Child::ReadLine(int timeout_ms) {
  while (true) {
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

int Child::Wait() {
  if (in_ >= 0) {
    // Closing the input first tells a child that reads to the end that it may finish; the wait
    // below has no time limit.
    close(in_);
    in_ = -1;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velarion::desktop::updater::testing
