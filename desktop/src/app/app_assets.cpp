/*
 * One macro picks both the included asset header and the table returned, so the two conditionals
 * must agree.
 */
#include "app/app_assets.h"

#ifdef VELARION_APP_FIXTURE_ASSETS
#include "velarion_fixture_assets.h"
#else
#include "velarion_web_assets.h"
#endif

namespace velarion::desktop {

assets::AssetTable AppAssets() {
#ifdef VELARION_APP_FIXTURE_ASSETS
  return assets::FixtureAssets();
#else
  return assets::WebAssets();
#endif
}

}  // namespace velarion::desktop
