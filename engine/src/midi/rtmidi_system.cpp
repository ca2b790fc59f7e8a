// The operating system's MIDI through RtMidi.
//
// RtMidi reports trouble in three ways: constructors throw, later calls go to an error
// callback, and warnings before a callback is set go to standard error. Without a sound
// server (no ALSA sequencer device, no JACK server) its JACK backend hands out a client
// that is not there, and opening a virtual port on it crashes; so this system opens only
// ports it has just seen listed, never virtual ones, and turns every report into an error
// value.

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <map>
#include <mutex>

#include "common/text.h"
#include "midi/midi_system.h"

namespace velarion::midi {
namespace {

// The client and connection names this process shows on the ports it opens. They are not
// "Velarion", the loopback host's own client, so a listing never confuses the two.
constexpr const char* kClientName = "velarion";
constexpr const char* kOutputConnection = "velarion-out";
constexpr const char* kInputConnection = "velarion-in";

// alsa-lib prints its own complaints (a missing /dev/snd/seq) on standard error; the
// callers report what matters in their own words.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// RtMidi's ALSA backend reports a missing sequencer on standard error before it throws;
// asking first keeps the program's output clean.
bool SequencerOpens() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
  snd_seq_close(seq);
  return true;
}

void QuietJack(const char*) {}

// RtMidi's JACK backend, like libjack itself, reports a missing server on standard error
// from inside its constructor, before an error callback can be set; asking first, with
// libjack's own reports silenced, keeps the program's output clean.
bool JackServerRuns() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
  });
  jack_status_t status{};
  jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
  if (!client) return false;
  jack_client_close(client);
  return true;
}

// Collects what RtMidi reports through its error callback.
struct Reports {
  std::mutex mu;
  std::string last;

  static void Callback(RtMidiError::Type, const std::string& text, void* self) {
    auto* r = static_cast<Reports*>(self);
    std::lock_guard lock(r->mu);
    r->last = text;
  }
  std::string Take() {
    std::lock_guard lock(mu);
    return std::exchange(last, {});
  }
};

std::string Describe(RtMidi::Api api) { return RtMidi::getApiName(api); }

// A MIDI client of one direction with its reports wired up. Throws nothing.
template <typename T>
Result<std::unique_ptr<T>> MakeClient(RtMidi::Api api, Reports& reports) {
  try {
    auto client = std::make_unique<T>(api, kClientName);
    client->setErrorCallback(&Reports::Callback, &reports);
    return client;
  } catch (const RtMidiError& e) {
    return Errorf("{}: {}", Describe(api), e.getMessage());
  } catch (const std::exception& e) {
    return Errorf("{}: {}", Describe(api), e.what());
  }
}

template <typename T>
Result<std::vector<std::string>> PortNames(T& client, Reports& reports) {
  std::vector<std::string> names;
  try {
    unsigned count = client.getPortCount();
    if (auto r = reports.Take(); !r.empty()) return Error(r);
    for (unsigned i = 0; i < count; ++i) names.push_back(client.getPortName(i));
  } catch (const RtMidiError& e) {
    return Error(e.getMessage());
  }
  return names;
}

template <typename T>
Result<unsigned> IndexOf(T& client, Reports& reports, const std::string& name) {
  auto names = PortNames(client, reports);
  if (!names.ok()) return names.error();
  for (unsigned i = 0; i < names->size(); ++i) {
    if ((*names)[i] == name) return i;
  }
  return Error("no such port", Error::Kind::kNotFound);
}

class RtOutput final : public MidiOutputPort {
 public:
  RtOutput(std::unique_ptr<Reports> reports, std::unique_ptr<RtMidiOut> out)
      : reports_(std::move(reports)), out_(std::move(out)) {}
  ~RtOutput() override {
    try {
      out_->closePort();
    } catch (...) {
    }
  }

  Status SendSysEx(const ContextPtr&, std::span<const uint8_t> message) override {
    std::lock_guard lock(mu_);
    try {
      out_->sendMessage(message.data(), message.size());
    } catch (const RtMidiError& e) {
      return Error(e.getMessage());
    }
    if (auto r = reports_->Take(); !r.empty()) return Error(r);
    return Status::Ok();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtInput final : public MidiInputPort {
 public:
  RtInput(std::unique_ptr<Reports> reports, std::unique_ptr<RtMidiIn> in, SysExHandler handler)
      : reports_(std::move(reports)), in_(std::move(in)), handler_(std::move(handler)) {}
  ~RtInput() override {
    gate_.CloseAndWait();
    try {
      in_->cancelCallback();
      in_->closePort();
    } catch (...) {
    }
  }

  // RtMidi's input thread. It hands over whole messages, SysEx included once enabled.
  static void OnMessage(double, std::vector<unsigned char>* message, void* self) {
    auto* input = static_cast<RtInput*>(self);
    if (!message || message->empty()) return;
    input->gate_.Run([&] { input->handler_(Bytes(message->begin(), message->end())); });
  }

 private:
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<RtMidiIn> in_;
  SysExHandler handler_;
  DeliveryGate gate_;
};

class RtMidiSystem final : public MidiSystem {
 public:
  std::string Name() const override { return "rtmidi"; }

  // The loopback the desktop application hosts is an ALSA sequencer client, so the ports
  // can be made only where the sequencer opens.
  bool ServiceAvailable() override { return SequencerOpens(); }

  Result<std::vector<std::string>> OutputNames() override {
    std::lock_guard lock(mu_);
    auto probe = Choose();
    if (!probe.ok()) return probe.error();
    return PortNames(*(*probe)->out, (*probe)->reports);
  }

  Result<std::vector<std::string>> InputNames() override {
    std::lock_guard lock(mu_);
    auto probe = Choose();
    if (!probe.ok()) return probe.error();
    return PortNames(*(*probe)->in, (*probe)->reports);
  }

  Result<std::unique_ptr<MidiOutputPort>> OpenOutput(const ContextPtr&, const std::string& name) override {
    auto fail = [&](const Error& e) { return Wrapf(e, "open MIDI output {}", Quote(name)); };
    auto api = Listed(name, /*input=*/false);
    if (!api.ok()) return fail(api.error());
    auto reports = std::make_unique<Reports>();
    auto out = MakeClient<RtMidiOut>(*api, *reports);
    if (!out.ok()) return fail(out.error());
    auto index = IndexOf(**out, *reports, name);
    if (!index.ok()) return fail(index.error());
    try {
      (*out)->openPort(*index, kOutputConnection);
    } catch (const RtMidiError& e) {
      return fail(Error(e.getMessage()));
    }
    if (auto r = reports->Take(); !r.empty() || !(*out)->isPortOpen()) {
      return fail(Error(r.empty() ? "not opened" : r));
    }
    return std::unique_ptr<MidiOutputPort>(new RtOutput(std::move(reports), std::move(*out)));
  }

  Result<std::unique_ptr<MidiInputPort>> OpenInput(const ContextPtr&, const std::string& name,
                                                   SysExHandler handler) override {
    auto fail = [&](const Error& e) { return Wrapf(e, "open MIDI input {}", Quote(name)); };
    auto api = Listed(name, /*input=*/true);
    if (!api.ok()) return fail(api.error());
    auto reports = std::make_unique<Reports>();
    auto in = MakeClient<RtMidiIn>(*api, *reports);
    if (!in.ok()) return fail(in.error());
    auto index = IndexOf(**in, *reports, name);
    if (!index.ok()) return fail(index.error());
    RtMidiIn* raw = in->get();
    auto port = std::make_unique<RtInput>(std::move(reports), std::move(*in), std::move(handler));
    try {
      // SysEx must come through; timing and active-sensing messages are of no use here.
      raw->ignoreTypes(/*midiSysex=*/false, /*midiTime=*/true, /*midiSense=*/true);
      raw->setCallback(&RtInput::OnMessage, port.get());
      raw->openPort(*index, kInputConnection);
    } catch (const RtMidiError& e) {
      return fail(Error(e.getMessage()));
    }
    if (!raw->isPortOpen()) return fail(Error("not opened"));
    return std::unique_ptr<MidiInputPort>(std::move(port));
  }

 private:
  // One listing client of each direction per backend, made once: the library leaks a
  // little with every client it makes while no server runs, and the engine asks for the
  // port list again at every reconnect.
  struct Probe {
    Reports reports;
    std::unique_ptr<RtMidiOut> out;
    std::unique_ptr<RtMidiIn> in;
    std::string error;  // why this backend cannot be used at all
  };

  Probe& ProbeFor(RtMidi::Api api) {
    auto& slot = probes_[api];
    if (slot) return *slot;
    slot = std::make_unique<Probe>();
    auto out = MakeClient<RtMidiOut>(api, slot->reports);
    auto in = MakeClient<RtMidiIn>(api, slot->reports);
    if (!out.ok()) {
      slot->error = out.error().text();
    } else if (!in.ok()) {
      slot->error = in.error().text();
    } else {
      slot->out = std::move(*out);
      slot->in = std::move(*in);
    }
    return *slot;
  }

  // The first compiled backend that answers. A missing ALSA sequencer or JACK server is
  // checked up front: the library otherwise prints its failure on standard error. Called
  // with `mu_` held.
  Result<Probe*> Choose() {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    std::vector<std::string> why;
    for (RtMidi::Api api : apis) {
      if (api == RtMidi::RTMIDI_DUMMY) continue;
      if (api == RtMidi::LINUX_ALSA && !SequencerOpens()) {
        why.push_back("alsa: ALSA MIDI sequencer not available");
        continue;
      }
      if (api == RtMidi::UNIX_JACK && !probes_.count(api) && !JackServerRuns()) {
        why.push_back("jack: JACK server not running");
        continue;
      }
      Probe& probe = ProbeFor(api);
      if (!probe.error.empty()) {
        why.push_back(probe.error);
        continue;
      }
      if (auto names = PortNames(*probe.out, probe.reports); !names.ok()) {
        why.push_back(Describe(api) + ": " + names.error().text());
        continue;
      }
      chosen_ = api;
      return &probe;
    }
    std::string text = "no MIDI system available";
    for (size_t i = 0; i < why.size(); ++i) text += (i == 0 ? ": " : "; ") + why[i];
    return Error(text);
  }

  // The backend whose list holds `name` in that direction. Only then is a client made to
  // open it, so no port is ever opened on a backend without a server.
  Result<RtMidi::Api> Listed(const std::string& name, bool input) {
    std::lock_guard lock(mu_);
    auto probe = Choose();
    if (!probe.ok()) return probe.error();
    auto index =
        input ? IndexOf(*(*probe)->in, (*probe)->reports, name) : IndexOf(*(*probe)->out, (*probe)->reports, name);
    if (!index.ok()) return index.error();
    return chosen_;
  }

  std::mutex mu_;
  std::map<RtMidi::Api, std::unique_ptr<Probe>> probes_;
  RtMidi::Api chosen_ = RtMidi::UNSPECIFIED;
};

}  // namespace

std::shared_ptr<MidiSystem> NewRtMidiSystem() { return std::make_shared<RtMidiSystem>(); }

}  // namespace velarion::midi
