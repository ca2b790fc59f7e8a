#include "system/midi_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "system/midi_loopback_host.h"
#include "system/process.h"
#include "system/system_view.h"

namespace velarion::desktop::system {
namespace {

// The far end of one loopback cable: accepts one connection and exchanges lines.
class LinePeer {
 public:
  // addr{} leaves sin_port at 0, so the kernel picks a free port and getsockname reads it back.
  // Listening already starts here, so a client can connect before Accept is called.
  LinePeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LinePeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  void Accept() { fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Reads one byte at a time so that nothing after the LF is taken from the stream. It blocks
  // until an LF or the end of the stream.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Write(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

TEST(LoopbackMidiPorts, OutputAndInputOfOneNameShareOneStream) {
  LinePeer peer;
  auto ports = NewLoopbackMidiPorts({{"Velarion (A)", "127.0.0.1", peer.port()}});
  EXPECT_TRUE(ports->ServiceAvailable());
  EXPECT_EQ(*ports->OutputNames(), (std::vector<std::string>{"Velarion (A)"}));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MidiBytes> got;
  // The join below comes before any ReadLine or Write, so fd_ is set by then and needs no lock.
  std::thread accept([&] { peer.Accept(); });
  auto out = ports->OpenOutput("Velarion (A)");
  ASSERT_TRUE(out.ok()) << out.error();
  accept.join();
  auto in = ports->OpenInput("Velarion (A)", [&](const MidiBytes& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
    cv.notify_all();
  });
  ASSERT_TRUE(in.ok()) << in.error();
  const uint8_t frame[] = {0xF0, 0x7D, 0x7B, 0x7D, 0xF7};
  ASSERT_TRUE((*out)->Send(frame).ok());
  EXPECT_EQ(peer.ReadLine(), "F07D7B7DF7");
  // Two of these four lines carry no message, "not hex" and the empty one. The last message must
  // still arrive, which shows that a bad line does not end the stream.
  peer.Write("90 3C 40\nnot hex\n\nF0 7D 7D F7\n");
  // Declared after `in`, so it unlocks before the input's destructor runs; that destructor waits
  // for a handler which itself takes mu.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= 2; }));
  EXPECT_EQ(got[0], (MidiBytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(got[1], (MidiBytes{0xF0, 0x7D, 0x7D, 0xF7}));
}

TEST(LoopbackMidiPorts, UnknownNamesAndRefusedConnectionsFail) {
  LinePeer closed;
  int port = closed.port();
  auto ports = NewLoopbackMidiPorts({{"Velarion (A)", "127.0.0.1", port}});
  // The cable's own port is listening here, so the failure comes from the name and not from the
  // connection.
  EXPECT_FALSE(ports->OpenOutput("Other").ok());
  EXPECT_FALSE(NewLoopbackMidiPorts({{"X", "127.0.0.1", 1}})->OpenOutput("X").ok());
}

TEST(LoopbackMidiPorts, SettingParses) {
  // Covers spaces around an entry, a blank entry between semicolons, and an IPv6 host whose
  // brackets are stripped.
  auto ok = ParseLoopbackCables(" Velarion (A)=127.0.0.1:40123 ; ;Other=[::1]:5000");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "Velarion (A)");
  EXPECT_EQ((*ok)[0].port, 40123);
  EXPECT_EQ((*ok)[1].host, "::1");
  // In order: no '=', empty name, no port, port 0, port above 65535, and digits followed by a
  // letter.
  for (const char* bad :
       {"noequals", "=127.0.0.1:1", "A=127.0.0.1", "A=127.0.0.1:0", "A=127.0.0.1:70000", "A=host:12x"}) {
    EXPECT_FALSE(ParseLoopbackCables(bad).ok()) << bad;
  }
  EXPECT_TRUE(ParseLoopbackCables("")->empty());
}

TEST(MidiPortsFromEnvironment, ChoosesTheBackend) {
  auto loopback = MidiPortsFromEnvironment(SystemView::Fixture(
      {{"VELARION_MIDI_BACKEND", "Loopback"}, {"VELARION_MIDI_LOOPBACK", "Velarion (A)=127.0.0.1:9"}}));
  EXPECT_EQ(*loopback->InputNames(), (std::vector<std::string>{"Velarion (A)"}));
  auto bad = MidiPortsFromEnvironment(SystemView::Fixture({{"VELARION_MIDI_BACKEND", "winmm"}}));
  EXPECT_FALSE(bad->ServiceAvailable());
  EXPECT_EQ(bad->OutputNames().error(),
            "VELARION_MIDI_BACKEND \"winmm\" is not a MIDI backend (use rtmidi or loopback)");
  // Loopback without any cables is a working backend with an empty list, unlike the unknown
  // backend above, whose list fails.
  auto none = MidiPortsFromEnvironment(SystemView::Fixture({{"VELARION_MIDI_BACKEND", "loopback"}}));
  EXPECT_TRUE(none->OutputNames()->empty());
}

TEST(HexLines, RoundTrip) {
  MidiBytes bytes{0x00, 0x7F, 0xF0, 0xAB};
  EXPECT_EQ(MidiHexLine(bytes), "007FF0AB");
  EXPECT_EQ(*ParseMidiHexLine("00 7f\tF0AB"), bytes);
  // Spaces may separate byte pairs but not split one, and an odd number of digits fails too.
  EXPECT_FALSE(ParseMidiHexLine("0 07F").ok());
  EXPECT_FALSE(ParseMidiHexLine("ABC").ok());
}

bool SequencerOpens() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

TEST(MidiLoopbackHost, WithoutASequencerExplainsAndExits1) {
  if (SequencerOpens()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::execl(VELARION_MIDI_LOOPBACK_HOST, VELARION_MIDI_LOOPBACK_HOST, nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  // The parent's write end is closed by now, so the read loop ends once the child has exited. A
  // failed exec would give status 127, distinct from the expected 1.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(text, std::string(kNoSequencerText) + "\n");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(RtMidiPorts, WithoutASequencerNothingIsAvailable) {
  if (SequencerOpens()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  auto ports = NewRtMidiPorts();
  EXPECT_FALSE(ports->ServiceAvailable());
  auto names = ports->OutputNames();
  EXPECT_TRUE(!names.ok() || names->empty());
  EXPECT_FALSE(ports->OpenOutput("Velarion (A)").ok());
}

}  // namespace
}  // namespace velarion::desktop::system
