#include "cmd/velarion/adapters.h"

#include "adapters/capabilities.h"
#include "adapters/strudel/adapter.h"
#include "adapters/unavailable_adapter.h"
#include "common/text.h"

namespace velarion::app {

namespace ad = velarion::adapters;

Result<ws::MadeAdapter> CreateAdapter(const std::string& name, const std::string& host, int64_t port) {
  int64_t link_port = port == 0 ? 9877 : port;
  if (name.empty() || name == "ableton") {
    return ws::MadeAdapter{std::make_shared<ad::UnavailableAdapter>("Ableton Live", host, link_port,
                                                                    ad::AbletonCapabilities()),
                           "Ableton Live"};
  }
  if (name == "flstudio") {
    return ws::MadeAdapter{
        std::make_shared<ad::UnavailableAdapter>("FL Studio", host, 9885, ad::FLStudioCapabilities(false)),
        "FL Studio"};
  }
  if (name == "reaper") {
    return ws::MadeAdapter{
        std::make_shared<ad::UnavailableAdapter>("REAPER", host, link_port, ad::ReaperCapabilities()), "REAPER"};
  }
  if (name == "strudel") {
    return ws::MadeAdapter{std::shared_ptr<ad::DAWAdapter>(ad::strudel::NewAdapter()), "Strudel"};
  }
  return Errorf("unknown DAW: {} (supported: ableton, flstudio, reaper, strudel)", Quote(name));
}

}  // namespace velarion::app
