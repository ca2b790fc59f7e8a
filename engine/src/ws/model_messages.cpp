// Handlers of the model-selection and sign-out messages.
#include <chrono>
#include <memory>

#include "cloud/token.h"
#include "common/log.h"
#include "providers/openai_provider.h"
#include "providers/proxy_provider.h"
#include "ws/frames.h"
#include "ws/server.h"

namespace velarion::ws {
namespace {

// In set_model this limit covers the availability check; in get_models the check and the listing
// share it. Both handlers run on the client's reading thread, so that client's next frame waits
// meanwhile.
constexpr auto kOllamaDeadline = std::chrono::seconds(5);

// The cloud routes, relative to the cloud API's address.
struct CloudRoute {
  // Compared exactly with the frame's "provider", so case matters.
  const char* provider;
  const char* path;
  const char* default_model;  // empty: the cloud picks
};
// A row added here also needs its own branch in OnSetModel: a route name other than "proxy" or
// "gemini" ends up as a GroqProvider there.
constexpr CloudRoute kCloudRoutes[] = {
    {"proxy", "/api/v1/chat/stream", ""},
    {"gemini", "/api/v1/chat/gemini/stream", "gemini-2.5-flash-lite"},
    {"groq", "/api/v1/chat/groq/stream", "llama-3.3-70b-versatile"},
};
constexpr const char* kOllamaDefaultModel = "qwen3:14b";

// The token and the chat handler belong to the server, not to one client, so a sign-out from one
// page applies to all of them, while the reply goes only to the page that asked.
void OnLogout(Server& s, const ClientPtr& c, const Json&) {
  // Signing out must really end the cloud session: nothing may send the token after
  // this. A local Ollama provider needs no sign-in and stays.
  s.SetAuth("", "");
  auto chat = s.chat();
  // A cloud provider was built with its own token, so clearing the server's copy alone would not
  // be enough. With no provider set there is nothing to drop.
  if (auto provider = chat->provider(); provider && provider->ShortName() != "ollama") chat->SetProvider(nullptr);
  log::Info("User logged out");
  s.Send(c, {{"type", "ollama_required"},
             {"message", "Install Ollama for free local AI. Visit " + s.settings().ollama_download_url}});
}

// Builds the new provider completely before installing it: each refusal returns before
// SetProvider, so the chat keeps the provider it had.
void OnSetModel(Server& s, const ClientPtr& c, const Json& frame) {
  std::string name, model, base_url, auth_token, proxy_url;
  // The chain stops at the first field that fails to read, and the frame is refused as a whole.
  if (!ReadText(frame, "provider", name) || !ReadText(frame, "model", model) ||
      !ReadText(frame, "base_url", base_url) || !ReadText(frame, "auth_token", auth_token) ||
      !ReadText(frame, "proxy_url", proxy_url)) {
    s.Send(c, ErrorFrame("Invalid payload"));
    return;
  }
  if (name.empty()) {
    s.Send(c, ErrorFrame("Missing 'provider' field"));
    return;
  }

  std::shared_ptr<providers::Provider> provider;
  bool local = false;
  const CloudRoute* route = nullptr;
  // The route stays null for "ollama" and for unknown names, which the branches below tell apart.
  for (const auto& r : kCloudRoutes) {
    if (name == r.provider) route = &r;
  }
  if (route) {
    // A proxy_url from the frame is used as it stands, with no path added. Without one, "groq"
    // gives cloud_api_base followed by /api/v1/chat/groq/stream.
    std::string url = proxy_url;
    if (url.empty()) {
      if (s.settings().cloud_api_base.empty()) {
        s.Send(c, ErrorFrame("No cloud address is configured: send proxy_url or set VELARION_CLOUD_API"));
        return;
      }
      url = s.settings().cloud_api_base + route->path;
    }
    // The token follows the same rule here as at sign-in. Without a token nothing
    // secret travels, so any route may be tried.
    if (!auth_token.empty() && !cloud::IsSafeTokenDestination(url)) {
      s.Send(c, ErrorFrame("Refusing proxy_url: the sign-in token is sent only over https or to this computer"));
      return;
    }
    // "gemini" without a model becomes "gemini-2.5-flash-lite"; "proxy" without one stays empty.
    if (model.empty()) model = route->default_model;
    if (name == "proxy") {
      provider = std::make_shared<providers::ProxyProvider>(url, auth_token, model);
    } else if (name == "gemini") {
      provider = std::make_shared<providers::GeminiProvider>(url, auth_token, model);
    } else {
      provider = std::make_shared<providers::GroqProvider>(url, auth_token, model);
    }
  } else if (name == "ollama") {
    // Ollama is never sent a token, so its address may be any machine the user runs it on.
    std::string address = base_url.empty() ? s.settings().ollama_base_url : base_url;
    auto ollama = std::make_shared<providers::OllamaProvider>(address, model.empty() ? kOllamaDefaultModel : model);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kOllamaDeadline);
    auto available = ollama->CheckAvailable(ctx);
    cancel();
    // An error from the check and a plain "no" get the same answer.
    if (!available.ok() || !*available) {
      s.Send(c, ErrorFrame("Ollama is not reachable at " + address + ". Make sure Ollama is running."));
      return;
    }
    // The very object that passed the check is installed, so the chat uses the address and model
    // that were tested.
    provider = ollama;
    local = true;
  } else {
    s.Send(c, ErrorFrame("Unknown provider: " + name));
    return;
  }

  s.chat()->SetProvider(provider);
  s.chat()->SetLocal(local);
  // The model is read back from the provider, so that a default filled in above is reported too.
  log::Info("Model set", {{"provider", name}, {"model", provider->ModelID()}});
  s.Send(c, {{"type", "model_set"}, {"provider", name}, {"model", provider->ModelID()}});
}

void OnGetModels(Server& s, const ClientPtr& c, const Json&) {
  // These starting values are the complete answer when Ollama cannot be reached; later steps only
  // overwrite them.
  Json ollama = {{"available", false}, {"models", Json::array()}, {"requires_setup", true}};
  {
    // One deadline for the check and the list together.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kOllamaDeadline);
    // A throwaway provider on the configured address. An Ollama chosen through set_model with
    // another base_url shows up only under "active".
    providers::OllamaProvider local(s.settings().ollama_base_url, "");
    auto available = local.CheckAvailable(ctx);
    if (available.ok() && *available) {
      ollama["available"] = true;
      ollama["requires_setup"] = false;
      auto models = local.ListModels(ctx);
      // A failed listing still leaves "available" true, with an empty model list.
      if (!models.ok()) {
        log::Warn("Failed to list Ollama models", {{"error", models.error()}});
      } else if (!models->empty()) {
        Json list = Json::array();
        for (const auto& m : *models) {
          list.push_back({{"name", m.name}, {"size", m.size}, {"modified_at", m.modified_at}});
        }
        ollama["models"] = std::move(list);
      }
    }
    cancel();
  }
  // Stays JSON null when the chat has no provider.
  Json active = nullptr;
  if (auto p = s.chat()->provider()) active = {{"name", p->ShortName()}, {"model", p->ModelID()}};
  s.Send(c, {{"type", "models"},
             {"ollama", std::move(ollama)},
             {"proxy", {{"available", false}, {"model", ""}}},
             {"gemini", {{"available", false}, {"model", ""}}},
             {"active", std::move(active)}});
}

}  // namespace

// Has to run after the server's placeholder handlers are in place, since Handle replaces whatever
// a type had before.
void RegisterModelHandlers(Server& server) {
  server.Handle("logout", OnLogout);
  server.Handle("set_model", OnSetModel);
  server.Handle("get_models", OnGetModels);
}

}  // namespace velarion::ws
